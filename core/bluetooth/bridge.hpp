#pragma once
// The Bluetooth bridge: turns one accepted RFCOMM connection into an ordinary client of the
// agent's own WebSocket server. Every line the phone writes (UTF-8, ended by a line feed) goes
// to ws://127.0.0.1:{port}/bluetooth as one text frame; every text frame the server sends goes
// back to the phone as one line. The server decides everything particular to Bluetooth; the
// bridge proves itself with the server's secret in its upgrade request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "core/bluetooth/rfcomm_listener.hpp"

namespace pordavix::core {

// The whole WebSocket set-up: TCP connection and opening handshake.
inline constexpr std::chrono::seconds BRIDGE_CONNECT_TIMEOUT{5};
// Size of one receive call on the RFCOMM socket.
inline constexpr std::size_t RFCOMM_READ_CHUNK = 8192;
// Most bytes the reader may hold that do not yet end in a line feed.
inline constexpr std::size_t MAX_PENDING_LINE_BYTES = 65536;
// Longest text frame written to the phone; a longer one is dropped.
inline constexpr std::size_t MAX_RELAYED_TEXT_BYTES = 16 * 1024 * 1024;
// The upgrade request's header in which a bridge presents the server's secret. Any program on
// the PC can open a loopback connection to "/bluetooth"; only the bridge knows the secret.
inline constexpr std::string_view BRIDGE_SECRET_HEADER = "Pordavix-Bridge-Secret";

// What the accept thread gives a client thread.
struct ClientBridge {
  BluetoothRuntime runtime;
  std::shared_ptr<WinsockSession> session;
  std::shared_ptr<RfcommSocket> socket;
  std::shared_ptr<ClientRegistry> registry;
  std::uint64_t client_id = 0;
  std::uint16_t websocket_port = 0;
};

// The client thread's body: runs the relay on the runtime until it ends, then removes its
// registry entry and releases its shares (the last share of the session cleans Winsock up).
void bluetooth_client_bridge(ClientBridge client);

// The relay over the client's socket; its outcome is reported to no one. The upgrade request
// carries `bridge_secret` in BRIDGE_SECRET_HEADER when it is not empty.
boost::asio::awaitable<void> bluetooth_bridge(std::shared_ptr<RfcommSocket> socket, std::uint16_t websocket_port,
                                              boost::asio::thread_pool* blocking_pool, std::string bridge_secret);

// The reader thread's body: turns received bytes into lines for the relay until the phone
// closes, the socket fails or is closed, a line overflows or is not valid UTF-8.
void rfcomm_reader_thread(std::shared_ptr<RfcommSocket> socket, base::Sender<std::string> lines);

// Writes every byte to the phone; false when the socket is closed or a send fails.
[[nodiscard]] bool rfcomm_send_all(const std::shared_ptr<RfcommSocket>& socket, std::string_view bytes);

}  // namespace pordavix::core
