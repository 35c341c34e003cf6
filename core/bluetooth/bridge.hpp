#pragma once
// Bluetooth bridge. One accepted RFCOMM connection is relayed to the agent's WebSocket server
// as if it were a local client: each line from the phone (UTF-8, terminated by '\n') becomes a
// single text frame on ws://127.0.0.1:{port}/bluetooth, and each text frame coming back is
// written to the phone as a single line. Bluetooth-specific rules live in the server, not here;
// the bridge authenticates by putting the server's secret in its upgrade request and records its
// local source port as belonging to this phone (core/bluetooth/bridge_ports.hpp).
//
// A bridge has three pieces. The client thread is the only writer to the phone. The relay runs
// on the agent's runtime and shuttles messages both ways. The reader thread splits the phone's
// byte stream into lines. No piece blocks on the runtime's blocking-task pool, which the agent
// needs for token checks, commands and saves; a phone that stops reading only stalls its own
// client thread, and only until the write deadline passes.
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
