#pragma once
// One phone connection: its record, the writer through which every message to the phone goes,
// and the task that serves it. The WebSocket code itself stays in connection.cpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/config.hpp"
#include "core/server/agent_shared.hpp"
#include "core/server/protocol.hpp"

namespace pordavix::core {

// One connection's record, owned by its task. The message handler and the pairing approval get
// it for the duration of one call.
struct ConnectionState {
  std::uint64_t connection_id = 0;
  std::string peer_label;  // "Bluetooth", or the peer's IP address without the port ("" if unknown)
  // What the limits count this connection under: its IP address, or its own Bluetooth client.
  std::string peer_key;
  bool is_bluetooth = false;
  bool authenticated = false;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<ClientPlatform> platform;
  ClientInfo client_info;
  std::optional<std::string> selected_session_id;
  bool player_selection = false;
  // A pairing request of this connection may be in the queue: its tick looks after it.
  bool pairing_pending = false;
  // Called by the handler as it starts on a hello or a pairing step of a connection that has not
  // said hello: while the agent works on the step, the connection is not closed to make room for
  // another (empty: nothing to tell).
  std::function<void()> step_begins;
  // Called by the handler (and the pairing approval) once the agent's work on the step is done
  // and its outcome is in this record (authenticated, a request queued, or the step failed),
  // before the answer is written: the task counts the outcome, and the connection's place no
  // longer waits for the phone to read the answer (empty: nothing to tell).
  std::function<void()> step_done;
  // Called (from whatever thread does the work) at the moment the agent decides for the phone,
  // before anything is stored or answered for it: its token matched, or its user approved its
  // request. From then on the connection is never closed to make room for another. False when
  // room-making took the connection first: then nothing is registered, stored, reported or
  // answered for it (empty: always true).
  std::function<bool()> decide;
};

// Tells the connection's task that the agent's work on the current step is done (see
// `ConnectionState::step_done`).
inline void end_step(ConnectionState& connection) {
  if (connection.step_done) connection.step_done();
}

// The sending half of a connection. Only the connection's task writes, one message at a time.
class ConnectionWriter {
 public:
  virtual ~ConnectionWriter() = default;
  // Writes one text frame; the socket's error when that fails.
  virtual boost::asio::awaitable<std::expected<void, std::error_code>> write_text(std::string text) = 0;
  // Whether the phone has ended the connection (closed or reset its side): nothing written now
  // would reach it.
  [[nodiscard]] virtual bool connection_ended() const { return false; }
};

// Writes the message as one compact JSON text frame.
boost::asio::awaitable<std::expected<void, std::error_code>> send_server_message(ConnectionWriter& writer,
                                                                                 ServerMessage message);

// Serves an accepted TCP connection until it ends (on its own strand of `shared->executor`).
void spawn_connection_task(boost::asio::ip::tcp::socket socket, std::shared_ptr<AgentShared> shared);

// How a loopback peer asks to be the Bluetooth bridge: the request path, up to any query, is
// exactly "/bluetooth". Exposed for tests.
[[nodiscard]] bool is_bluetooth_request_target(std::string_view target);

}  // namespace pordavix::core
