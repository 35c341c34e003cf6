#pragma once
// The Bluetooth bridge: turns one accepted RFCOMM connection into an ordinary client of the
// agent's own WebSocket server. Every line the phone writes (UTF-8, ended by a line feed) goes
// to ws://127.0.0.1:{port}/bluetooth as one text frame; every text frame the server sends goes
// back to the phone as one line. The server decides everything particular to Bluetooth; the
// bridge proves itself with the server's secret in its upgrade request, and registers the port
// it connects from as its phone's (core/bluetooth/bridge_ports.hpp).
//
// Each bridge is three parts: the client thread, which alone writes to the phone; the relay, on
// the agent's runtime, which moves messages between the phone and the server; and the reader
// thread, which turns what the phone sends into lines. None of them waits on the runtime's pool
// of blocking threads, which the agent's own work (token checks, commands, saves) needs: a
// phone that stops reading holds its own client thread, and only until the write deadline.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/bluetooth/rfcomm_listener.hpp"

namespace pordavix::base {
class Notifier;
}

namespace pordavix::core {

// Limit on reaching the local server: TCP connect and WebSocket upgrade together.
inline constexpr std::chrono::seconds BRIDGE_CONNECT_TIMEOUT{5};
// Size of one receive call on the RFCOMM socket.
inline constexpr std::size_t RFCOMM_READ_CHUNK = 8192;
// Cap on buffered input still waiting for its line feed; a phone that goes past it is cut off
// rather than letting the buffer grow without bound.
inline constexpr std::size_t MAX_PENDING_LINE_BYTES = 65536;
// Bigger text frames from the server are skipped instead of being relayed to the phone.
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
  std::uint64_t device_address = 0;  // the phone's Bluetooth address, as the accept gave it
};

// Lines from the reader thread to the relay. The reader receives from the phone again only once
// the relay has taken every line of the last receive: while the relay is blocked (on a phone
// that does not read, or on the server), the phone is not read and its own sends block, and at
// most one receive's lines wait here.
class LineBacklog {
 public:
  // `relay` is woken when a line arrives and when the reader ends.
  explicit LineBacklog(std::shared_ptr<base::Notifier> relay);

  // Reader: one more line; false once the relay has gone.
  bool put(std::string line);
  // Reader: waits until the relay has taken every line; false once the relay has gone.
  bool wait_taken();
  // Reader: it has ended; the relay sees the end after the lines before it.
  void end();

  enum class Next { Line, None, Ended };
  // Relay: the next line into `line`, if one waits.
  Next take(std::string& line);
  // The relay has gone: the reader stops waiting, and what waits is dropped.
  void close();

 private:
  std::shared_ptr<base::Notifier> relay_;
  std::mutex mutex_;
  std::condition_variable taken_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  bool closed_ = false;
};

// The client thread's body: starts the relay on the runtime, writes to the phone what the
// relay hands it until the relay ends, waits for the reader, then removes its registry entry
// and releases its shares (the last share of the session cleans Winsock up).
void bluetooth_client_bridge(ClientBridge client);

// The reader thread's body: turns received bytes into lines for the relay until the phone
// closes, the socket fails or is closed, a line overflows or is not valid UTF-8, or the relay
// has gone. The relay sees the end once it has taken the lines before it.
void rfcomm_reader_thread(std::shared_ptr<RfcommSocket> socket, std::shared_ptr<LineBacklog> lines);

// Writes every byte to the phone; false when the socket is closed or a send fails.
[[nodiscard]] bool rfcomm_send_all(const std::shared_ptr<RfcommSocket>& socket, std::string_view bytes);

// A Bluetooth device address as text: six bytes in hexadecimal, most significant first,
// separated by colons ("0C:8B:FD:11:22:33").
[[nodiscard]] std::string bluetooth_address_text(std::uint64_t address);

}  // namespace pordavix::core
