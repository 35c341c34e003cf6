/*
 * Opens an RFCOMM listening socket through the Winsock emulation and registers a service record
 * for it. open() creates the socket, demands authentication and encryption, binds to any channel,
 * reads back the channel it got, listens, and then registers a record built from `cs` and `query`.
 * Those two point into this object's own `address`, `name` and `cs`, so a Listening must stay in
 * place, neither copied nor moved, once open() has run.
 */
#pragma once
// A listening RFCOMM socket of the Winsock emulation with its service record registered, set up
// the way the Bluetooth listener does it, for tests that play the PC's side.
#include <cstdint>
#include <string>

#include "platform/rfcomm/winsock.hpp"

namespace pordavix::test {

inline constexpr platform::winsock::Guid kListeningServiceClass = {
    0xE4, 0x98, 0xEE, 0x41, 0x95, 0x46, 0x4C, 0x43, 0x93, 0x81, 0x3A, 0x75, 0xA3, 0x32, 0x44, 0x01};

struct Listening {
  platform::winsock::Socket socket = platform::winsock::INVALID_SOCKET;
  platform::winsock::SockaddrBth address;
  std::u16string name = u"Pordavix Test";
  platform::winsock::CsAddrInfo cs{};
  platform::winsock::WsaQuerySetW query{};

  // Stops at the first step that fails and returns false, leaving any socket it already opened in
  // `socket`.
  bool open() {
    using namespace platform::winsock;
    socket = platform::winsock::socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    if (socket == INVALID_SOCKET) return false;
    const std::uint32_t on = 1;
    if (setsockopt(socket, SOL_RFCOMM, SO_BTH_AUTHENTICATE, &on, 4) != 0) return false;
    if (setsockopt(socket, SOL_RFCOMM, SO_BTH_ENCRYPT, &on, 4) != 0) return false;
    address.port = BT_PORT_ANY;
    if (bind(socket, &address, SOCKADDR_BTH_SIZE) != 0) return false;
    int len = SOCKADDR_BTH_SIZE;
    // This replaces BT_PORT_ANY with the channel that was actually assigned, which the registered
    // record then advertises.
    if (getsockname(socket, &address, &len) != 0) return false;
    if (listen(socket, 2) != 0) return false;
    // The local and remote addresses both point at `address`, so the record carries the bound
    // channel.
    cs.LocalAddr = {&address, SOCKADDR_BTH_SIZE};
    cs.RemoteAddr = {&address, SOCKADDR_BTH_SIZE};
    cs.iSocketType = SOCK_STREAM;
    cs.iProtocol = BTHPROTO_RFCOMM;
    query.dwSize = WSAQUERYSETW_SIZE;
    query.lpszServiceInstanceName = name.c_str();
    query.lpServiceClassId = &kListeningServiceClass;
    query.dwNameSpace = NS_BTH;
    query.dwNumberOfCsAddrs = 1;
    query.lpcsaBuffer = &cs;
    return wsa_set_service_w(&query, WsaESetServiceOp::RNRSERVICE_REGISTER, 0) == 0;
  }
};

}  // namespace pordavix::test
