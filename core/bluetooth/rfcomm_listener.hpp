#pragma once
// Bluetooth RFCOMM listener, the way in for phones that are not on the PC's network. It
// publishes an RFCOMM service that requires pairing and encryption, runs its own accept thread,
// and gives every accepted phone a client thread whose bridge (core/bluetooth/bridge.hpp) relays
// it to the local WebSocket server. Protocol messages pass through it uninterpreted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/scoped_handle.hpp"
#include "base/thread.hpp"
#include "core/bluetooth/bridge_ports.hpp"
#include "platform/rfcomm/winsock.hpp"

namespace pordavix::core {

// {E498EE41-9546-4C43-9381-3A75A3324401}, in the memory layout of a GUID.
inline constexpr platform::winsock::Guid BLUETOOTH_SERVICE_CLASS_ID = {
    0x41, 0xEE, 0x98, 0xE4, 0x46, 0x95, 0x43, 0x4C, 0x93, 0x81, 0x3A, 0x75, 0xA3, 0x32, 0x44, 0x01};
// How long the accept thread waits in one select before it looks at the stop flag again.
inline constexpr std::chrono::milliseconds ACCEPT_WAIT{200};

// Sole ownership of one Winsock socket: closesocket when its owner goes.
struct WinsockSocketTraits {
  using Handle = platform::winsock::Socket;
  static Handle invalid() noexcept { return platform::winsock::INVALID_SOCKET; }
  static void release(Handle socket) noexcept { (void)platform::winsock::closesocket(socket); }
};
using UniqueSocket = base::ScopedHandle<WinsockSocketTraits>;

// One RFCOMM socket (the listening socket or one phone's connection), shared among the
// listener, its threads and the bridge. It is closed exactly once: by whichever comes first of
// close() (from any thread) and the release of the last share.
class RfcommSocket {
 public:
  // Owns socket from now on.
  explicit RfcommSocket(platform::winsock::Socket socket) : socket_(socket), owned_(socket) {}
  RfcommSocket(const RfcommSocket&) = delete;
  RfcommSocket& operator=(const RfcommSocket&) = delete;

  void close() {
    if (!closed_.exchange(true)) owned_.reset();
  }
  [[nodiscard]] bool closed() const { return closed_.load(); }
  // The handle stays readable after closing.
  [[nodiscard]] platform::winsock::Socket socket() const { return socket_; }

 private:
  const platform::winsock::Socket socket_;
  UniqueSocket owned_;  // given up by the first close(), else when the last share goes
  std::atomic<bool> closed_{false};
};

// One successful WSAStartup; the release of the last share calls WSACleanup.
class WinsockSession {
 public:
  WinsockSession() = default;
  ~WinsockSession() { (void)platform::winsock::wsa_cleanup(); }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
};

// The data needed to publish the SDP service record and to withdraw it again.
struct ServiceRegistration {
  std::u16string service_name;  // "Pordavix " and the computer name, with its terminating NUL
  platform::winsock::SockaddrBth address;  // as getsockname filled it in: it carries the channel
};

// The client registry (client id → the client's socket) and the count of client threads that
// have not ended yet.
struct ClientRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<RfcommSocket>> clients;

  std::mutex threads_mutex;
  std::condition_variable threads_done;
  int running_threads = 0;
};

// How long a write to a phone may take before its bridge ends: the phone stopped reading. The
// agent passes the deadline of its own writes to network phones, which is the same.
inline constexpr std::chrono::seconds BRIDGE_WRITE_TIMEOUT{10};

// Phones bridged from Bluetooth at once. A Bluetooth radio keeps at most seven active links, so
// this is every phone a PC can have, and one more for a phone that reconnects while its old
// bridge ends. Each bridge holds two threads; a phone over the cap is hung up on at once.
inline constexpr std::size_t MAX_BRIDGES = 8;

// What the client threads are given besides their phone: the agent's asynchronous runtime (its
// executor runs the relays; it must outlive every client thread, so stop the listener and
// wait_for_client_threads before the runtime goes), the bridge's secret, where bridges register
// the ports they connect from, the write deadline, and how many phones may be bridged at once.
struct BluetoothRuntime {
  boost::asio::any_io_executor executor;
  // The secret the bridges present to the server (the server's `bridge_secret`): only a bridge
  // that knows it is taken for a Bluetooth phone.
  std::string bridge_secret;
  // The server's registry of bridge ports; none: the bridges register nothing.
  std::shared_ptr<BridgePorts> bridge_ports;
  std::chrono::milliseconds write_timeout{BRIDGE_WRITE_TIMEOUT};
  // A phone accepted while this many are bridged is hung up on at once.
  std::size_t max_bridges = MAX_BRIDGES;
};

// A running listener, as the agent handle holds it. Releasing it stops it and lets go of the
// accept thread without waiting for it. It holds a share of the Winsock session too: its
// listening socket stays valid until it is released, even when the accept thread ended first.
struct BluetoothListener {
  std::shared_ptr<WinsockSession> session;
  std::shared_ptr<RfcommSocket> socket;
  std::shared_ptr<ClientRegistry> clients;
  std::optional<base::NamedThread> accept_thread;

  BluetoothListener(std::shared_ptr<WinsockSession> w, std::shared_ptr<RfcommSocket> s,
                    std::shared_ptr<ClientRegistry> c, base::NamedThread t);
  BluetoothListener(BluetoothListener&&) noexcept = default;
  BluetoothListener& operator=(BluetoothListener&&) = delete;
  BluetoothListener(const BluetoothListener&) = delete;
  BluetoothListener& operator=(const BluetoothListener&) = delete;
  ~BluetoothListener();

  // Waits until every client thread of this listener has ended; false when the time ran out.
  bool wait_for_client_threads(std::chrono::milliseconds timeout) const;
};

// Opens the RFCOMM listening socket (authenticated, encrypted, any free channel), registers the
// service record "Pordavix {computer_name}" and starts the accept thread. Each phone it accepts
// is bridged to 127.0.0.1:`websocket_port`, path "/bluetooth", on `runtime`. On failure nothing
// is left behind (socket closed, Winsock cleaned up) and the error is the failing step's text.
[[nodiscard]] std::expected<BluetoothListener, std::string> start_bluetooth_listener(std::string computer_name,
                                                                                     std::uint16_t websocket_port,
                                                                                     BluetoothRuntime runtime);

// Shuts the listening socket and all client sockets still in the registry, none of them twice.
// Safe from any thread and on repeated calls; never blocks.
void stop_bluetooth_listener(BluetoothListener& listener);

// Registers (true) or removes (false) the service record.
[[nodiscard]] std::expected<void, std::string> register_sdp_service(const ServiceRegistration& registration,
                                                                    bool do_register);

// "{message} ({WSAGetLastError in decimal})".
[[nodiscard]] std::string wsa_error_text(std::string_view message);

}  // namespace pordavix::core
