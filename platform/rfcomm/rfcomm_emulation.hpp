#pragma once
// The in-process model of the PC's Bluetooth radio behind platform/rfcomm/winsock.hpp, and the
// driver through which tests play the system and the phones: take the radio away, make any
// named call fail with a Winsock error, look at the registered service records and the open
// sockets, and connect a phone to a registered service. A phone's connection is a real
// Unix-domain socket pair: the listener accepts one end, the test holds the other.
//
// Call names, as Winsock spells them (object kind "Winsock"): "WSAStartup", "socket",
// "setsockopt", "bind", "getsockname", "listen", "select", "accept", "recv", "send",
// "closesocket", "WSASetServiceW".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/common/fault_rules.hpp"
#include "platform/rfcomm/winsock.hpp"

namespace pordavix::platform::winsock {

class RfcommEmulation;

// A service record as WSASetServiceW received it.
struct RegisteredService {
  std::string name;  // lpszServiceInstanceName, UTF-8, without the terminating NUL
  Guid service_class_id{};
  std::uint32_t name_space = 0;
  std::uint32_t query_set_size = 0;
  std::uint32_t cs_addr_count = 0;
  SockaddrBth local_addr;
  int local_addr_length = 0;
  SockaddrBth remote_addr;
  int remote_addr_length = 0;
  int socket_type = 0;
  int protocol = 0;
  bool other_members_empty = false;  // version, comment, provider, context, protocols, query, flags, blob
};

// The phone's end of one RFCOMM connection. Closing it (or destroying it) is the phone
// hanging up.
class RfcommPhone {
 public:
  // Owns fd from now on (-1: a phone that is not connected).
  explicit RfcommPhone(int fd) : fd_(fd) {}

  // Writes every byte; false when the PC's side is gone.
  bool send_all(std::string_view bytes);
  // The next line the PC wrote (without its line feed), or nothing when the time is up or the
  // PC closed the connection first. A time-out of 0 takes only what has already arrived.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // True once a read found that the PC has closed the connection.
  [[nodiscard]] bool closed() const { return eof_; }
  // True once the PC has closed the connection (everything it sent before is read and dropped).
  bool wait_closed(std::chrono::milliseconds timeout);
  void close();

 private:
  // Reads what is there into buffer_; false on end of stream or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);
  base::UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
};

class RfcommDriver : public FaultDriver {
 public:
  // The Bluetooth address of a phone that names none.
  static constexpr std::uint64_t DEFAULT_PHONE_ADDRESS = 0x0C8BFD112233ull;

  // Installs a new emulation (a radio, nothing registered) as the one the Winsock calls use.
  [[nodiscard]] static RfcommDriver install_fresh();
  // The installed emulation's driver (one with a radio on first use).
  [[nodiscard]] static RfcommDriver current();

  // Without a radio, socket(AF_BTH, ...) fails with WSAEAFNOSUPPORT.
  void set_radio_present(bool present);

  // Faults: fail, empty, delay, block, crash, clear_faults and call_count (FaultDriver). A call
  // that fails sets the Win32 code of the error as its Winsock error (WSAStartup returns it); an
  // empty rule lets a Winsock call proceed. A thread already waiting in the call is not affected.

  // After `skip` calls have gone through, the next `times` calls (every call when not given)
  // fail with the Winsock error.
  void fail_call(const std::string& call, int error, std::optional<int> times = std::nullopt, int skip = 0);

  // WSAStartup successes not yet balanced by WSACleanup.
  [[nodiscard]] int startup_count() const;
  // Sockets made and not yet closed.
  [[nodiscard]] std::size_t open_socket_count() const;
  // closesocket calls that closed a socket, and those that found it already closed.
  [[nodiscard]] std::size_t close_count() const;
  [[nodiscard]] std::size_t bad_close_count() const;
  // The options set on a socket that is still open: SO_BTH_AUTHENTICATE and SO_BTH_ENCRYPT.
  [[nodiscard]] std::optional<std::pair<bool, bool>> socket_security(Socket s) const;
  [[nodiscard]] std::vector<RegisteredService> services() const;
  // Waits until at least `count` threads wait inside the call ("select", "accept", "recv" or
  // "send"): what a test needs before it closes a socket under them. A receive or send counts
  // only while it blocks: nothing has arrived, or the phone does not read.
  bool wait_waiting(const std::string& call, int count, std::chrono::milliseconds timeout) const;
  // Waits until the number of registered services is `count`.
  bool wait_service_count(std::size_t count, std::chrono::milliseconds timeout) const;

  // A phone connects to the service registered with this class id: the connection waits in
  // the listening socket's backlog until accepted, which reports `phone_address` as the peer's
  // Bluetooth address. A phone that is not paired with the PC is refused when the listening
  // socket asks for authentication. Errors are Winsock codes: WSASERVICE_NOT_FOUND (no such
  // record), WSAECONNREFUSED (no listener, backlog full, or not paired).
  [[nodiscard]] std::expected<RfcommPhone, int> connect(const Guid& service_class_id, bool paired = true,
                                                        std::uint64_t phone_address = DEFAULT_PHONE_ADDRESS);

 private:
  explicit RfcommDriver(std::shared_ptr<RfcommEmulation> e);
  std::shared_ptr<RfcommEmulation> emulation_;
};

}  // namespace pordavix::platform::winsock
