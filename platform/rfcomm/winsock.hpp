#pragma once
// Winsock as the Bluetooth listener uses it: start-up and clean-up, RFCOMM sockets with the
// authentication and encryption options, bind, getsockname, listen, select, accept, recv, send,
// closesocket, the calling thread's last error, and the Bluetooth service record
// (WSASetServiceW). Calls answer as Winsock does: SOCKET_ERROR or INVALID_SOCKET with the
// error in wsa_get_last_error(), WSAStartup with the error as its result.
//
// Behind these calls runs the process's RFCOMM emulation (platform/rfcomm/rfcomm_emulation.hpp),
// which carries real bytes over Unix-domain sockets so that a test can play the phone.
// closesocket wakes a thread blocked in select, accept or recv on the same socket.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform::winsock {

using Socket = std::uint64_t;
inline constexpr Socket INVALID_SOCKET = ~Socket{0};
inline constexpr int SOCKET_ERROR = -1;

using Guid = std::array<std::uint8_t, 16>;

// Address family, socket type and protocol of Bluetooth RFCOMM.
inline constexpr int AF_BTH = 32;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int BTHPROTO_RFCOMM = 3;
// Socket options.
inline constexpr int SOL_RFCOMM = 3;
inline constexpr int SO_BTH_AUTHENTICATE = static_cast<int>(0x80000001u);
inline constexpr int SO_BTH_ENCRYPT = 2;
// Any free RFCOMM channel.
inline constexpr std::uint32_t BT_PORT_ANY = 0xFFFFFFFFu;
// Name space of the Bluetooth service records.
inline constexpr std::uint32_t NS_BTH = 16;
inline constexpr std::uint16_t MAKEWORD_2_2 = 0x0202;

// Winsock and system error codes this stand-in reports.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSASERVICE_NOT_FOUND = 10108;

// SOCKADDR_BTH: 30 bytes on the wire of the API (family, device address, service class, port).
struct SockaddrBth {
  std::uint16_t address_family = AF_BTH;
  std::uint64_t bt_addr = 0;
  Guid service_class_id{};
  std::uint32_t port = 0;
};
inline constexpr int SOCKADDR_BTH_SIZE = 30;

// WSAStartup's answer.
struct WsaData {
  std::uint16_t version = 0;
  std::uint16_t high_version = 0;
};

// fd_set: up to 64 sockets (FD_ZERO, FD_SET and FD_ISSET are fd_zero, fd_add and fd_isset).
struct FdSet {
  std::uint32_t fd_count = 0;
  std::array<Socket, 64> fd_array{};
};
inline void fd_zero(FdSet& s) { s.fd_count = 0; }
inline void fd_add(Socket sock, FdSet& s) {
  for (std::uint32_t i = 0; i < s.fd_count; ++i) {
    if (s.fd_array[i] == sock) return;
  }
  if (s.fd_count < s.fd_array.size()) s.fd_array[s.fd_count++] = sock;
}
[[nodiscard]] inline bool fd_isset(Socket sock, const FdSet& s) {
  for (std::uint32_t i = 0; i < s.fd_count; ++i) {
    if (s.fd_array[i] == sock) return true;
  }
  return false;
}

struct Timeval {
  long tv_sec = 0;
  long tv_usec = 0;
};

// SOCKET_ADDRESS and CSADDR_INFO.
struct SocketAddress {
  const SockaddrBth* lpSockaddr = nullptr;
  int iSockaddrLength = 0;
};
struct CsAddrInfo {
  SocketAddress LocalAddr;
  SocketAddress RemoteAddr;
  int iSocketType = 0;
  int iProtocol = 0;
};

// WSAQUERYSETW, every member in Windows' order (120 bytes there).
struct WsaQuerySetW {
  std::uint32_t dwSize = 0;
  const char16_t* lpszServiceInstanceName = nullptr;
  const Guid* lpServiceClassId = nullptr;
  const void* lpVersion = nullptr;
  const char16_t* lpszComment = nullptr;
  std::uint32_t dwNameSpace = 0;
  const Guid* lpNSProviderId = nullptr;
  const char16_t* lpszContext = nullptr;
  std::uint32_t dwNumberOfProtocols = 0;
  const void* lpafpProtocols = nullptr;
  const char16_t* lpszQueryString = nullptr;
  std::uint32_t dwNumberOfCsAddrs = 0;
  const CsAddrInfo* lpcsaBuffer = nullptr;
  std::uint32_t dwOutputFlags = 0;
  const void* lpBlob = nullptr;
};
inline constexpr std::uint32_t WSAQUERYSETW_SIZE = 120;

enum class WsaESetServiceOp : std::uint32_t { RNRSERVICE_REGISTER = 0, RNRSERVICE_DEREGISTER = 1, RNRSERVICE_DELETE = 2 };

// ---------------------------------------------------------------------------------------------
// The calls

// 0, or the error (WSASYSNOTREADY, WSAVERNOTSUPPORTED, ...). Each success is balanced by one
// wsa_cleanup.
[[nodiscard]] int wsa_startup(std::uint16_t version_requested, WsaData* data);
[[nodiscard]] int wsa_cleanup();

[[nodiscard]] Socket socket(int af, int type, int protocol);
[[nodiscard]] int setsockopt(Socket s, int level, int optname, const void* optval, int optlen);
[[nodiscard]] int bind(Socket s, const SockaddrBth* name, int namelen);
[[nodiscard]] int getsockname(Socket s, SockaddrBth* name, int* namelen);
[[nodiscard]] int listen(Socket s, int backlog);
// Readable sockets stay in `readfds` (the others are removed); writefds and exceptfds are not
// watched and come back empty. Returns the count, 0 on time-out, or SOCKET_ERROR.
[[nodiscard]] int select(int nfds, FdSet* readfds, FdSet* writefds, FdSet* exceptfds, const Timeval* timeout);
// `addr` and `addrlen` may be null (no peer address wanted).
[[nodiscard]] Socket accept(Socket s, SockaddrBth* addr, int* addrlen);
// Bytes received, 0 when the peer closed the connection, or SOCKET_ERROR.
[[nodiscard]] int recv(Socket s, char* buf, int len, int flags);
[[nodiscard]] int send(Socket s, const char* buf, int len, int flags);
int closesocket(Socket s);

// The calling thread's last error (one value for both calls, as on Windows).
[[nodiscard]] int wsa_get_last_error();
[[nodiscard]] std::uint32_t get_last_error();
void wsa_set_last_error(int error);

[[nodiscard]] int wsa_set_service_w(const WsaQuerySetW* query, WsaESetServiceOp op, std::uint32_t control_flags);

// HRESULT_FROM_WIN32, and the system's description of an HRESULT (FormatMessageW).
using platform::format_message;
using platform::hresult_from_win32;

}  // namespace pordavix::platform::winsock
