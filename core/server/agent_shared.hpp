#pragma once
// The state of the phone link service that its tasks and the desktop's commands share: the
// configuration, the backends, the channels to the desktop and to the connections, the
// connection tables, the pairing queue and the media revisions.
//
// Lock order: the desktop's agent slot, then `config`; `control_lock` before `config`; `config`
// before `device_connections` (a hello and an approval register their session under it);
// `pairing_queue` before `connections`; `device_connections` before `connections`; `peers`
// last (nothing is taken while it is held), and `bridge_ports` and `config_writes` likewise.
// Only `control_lock` is ever held across an await. No lock is held across a write of the
// configuration file (`save_config`).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/one_of.hpp"
#include "core/bluetooth/bridge_ports.hpp"
#include "core/config.hpp"
#include "core/media/model.hpp"
#include "core/server/limits.hpp"
#include "core/server/protocol.hpp"
#include "core/volume/volume.hpp"

namespace boost::asio {
class thread_pool;
}

namespace pordavix::core {

struct TelemetryEvent;
struct ConnectionState;
class ConnectionWriter;
struct AgentShared;

// ---------------------------------------------------------------------------------------------
// Notices for the desktop shell

struct AgentEventKinds {
  struct PairRequested {
    std::string request_id;
    std::string device_name;
    std::string peer_ip;
    bool operator==(const PairRequested&) const = default;
  };
  struct PairCompleted {
    std::string device_name;
    std::optional<ClientPlatform> platform;
    bool operator==(const PairCompleted&) const = default;
  };
  struct PairAutoApproved {
    std::string device_name;
    std::optional<ClientPlatform> platform;
    bool operator==(const PairAutoApproved&) const = default;
  };
  struct ClientConnected {
    std::string device_name;
    std::optional<ClientPlatform> platform;
    bool operator==(const ClientConnected&) const = default;
  };
  struct ClientDisconnected {
    std::string device_name;
    bool operator==(const ClientDisconnected&) const = default;
  };
};
struct AgentEvent : AgentEventKinds,
                    base::OneOf<AgentEventKinds::PairRequested, AgentEventKinds::PairCompleted,
                                AgentEventKinds::PairAutoApproved, AgentEventKinds::ClientConnected,
                                AgentEventKinds::ClientDisconnected> {
  using OneOf::OneOf;

  // "pair_requested", "pair_completed", "pair_auto_approved", "client_connected", "client_disconnected".
  [[nodiscard]] std::string_view type_name() const;
};

// The event as one JSON object: `type` first, then the fields in order; `platform` is
// "android", "ios" or null.
[[nodiscard]] std::string agent_event_json(const AgentEvent& event);

// ---------------------------------------------------------------------------------------------
// Pairing requests

struct PendingPairing {
  std::string request_id;
  std::string device_name;
  std::string peer_ip;  // the connection's peer label: an IP address, or "Bluetooth"
  std::string device_id;
  base::Instant deadline{};
  std::uint64_t expires_at = 0;  // the deadline in Unix milliseconds, as phones see it
  std::uint64_t connection_id = 0;
  std::string peer_key;  // the peer the limits count the request under
  std::uint64_t position = UINT64_MAX;  // 0 = head; the largest value until numbered
  bool is_bluetooth = false;
  bool decision_sent = false;
  bool raised_window = false;  // it brought the settings window to the front on becoming head
  std::optional<ClientPlatform> platform;
};

// Arrival order; the front is the request shown to the desktop user.
using PairingQueue = std::deque<PendingPairing>;

// ---------------------------------------------------------------------------------------------
// Signals to one connection

struct ConnectionSignalKinds {
  // A message written to the phone unchanged.
  struct Send {
    ServerMessage message;
  };
  // Ends the connection.
  struct Disconnect {};
  // The desktop's decision on this connection's request at the head of the queue.
  struct PairingDecision {
    std::string request_id;
    bool approved = false;
  };
};
struct ConnectionSignal : ConnectionSignalKinds,
                          base::OneOf<ConnectionSignalKinds::Send, ConnectionSignalKinds::Disconnect,
                                      ConnectionSignalKinds::PairingDecision> {
  using OneOf::OneOf;
};

// ---------------------------------------------------------------------------------------------
// Where the message handling, the snapshot and the phone telemetry plug into the connections.

struct ServerHooks {
  // Handles one text frame completely, writing its own replies.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<AgentShared>, ConnectionState&, ConnectionWriter&,
                                             std::string)>
      handle_message;
  // Sends the current state to one connection (after a hello or an approved pairing).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<AgentShared>, bool is_bluetooth, ConnectionWriter&)>
      send_snapshot;
  // The mobile_connected telemetry event for an authenticated connection.
  std::function<void(AgentShared&, const ConnectionState&, bool new_pairing)> mobile_connected;
  // Tests only: called with the configuration locked, between a hello's token check and the
  // agent's decision for the phone (and the store that follows), so that a test can try to slip a
  // device removal, or room-making, in between.
  std::function<void()> hello_checked;
  // Tests only: awaited as each write to a phone counted under `peer` begins, so that a test can
  // hold the write for as long as a phone that stops reading would (empty: writes go at once).
  std::function<boost::asio::awaitable<void>(std::string peer)> write_begins;
  // Tests only: called on the writing thread before each write of the configuration file, so that
  // a test can make the disk as slow as it likes.
  std::function<void()> writing_config;
  // Tests only: called once a pairing request's check has found its device approved to be paired
  // again without the user, before the approval stores it, so that a test can remove the device
  // in between.
  std::function<void()> reapproval_checked;
};

// The service's timings; tests shorten them.
struct AgentTimings {
  std::chrono::milliseconds head_window{120'000};   // the user's time to decide on the head request
  std::chrono::milliseconds queue_window{300'000};  // a waiting request's time to reach the head
  std::chrono::milliseconds tick{250};              // each connection's expiry tick
  std::chrono::milliseconds handshake_timeout{kHandshakeTimeout};
  std::chrono::milliseconds write_timeout{kWriteTimeout};
  std::chrono::milliseconds unauthenticated_idle{kUnauthenticatedIdle};
  // Exclusive play: the gap between looks at the session list, the wait for the other sessions
  // to pause or stop, and the wait for the chosen session to play.
  std::chrono::milliseconds playback_poll{50};
  std::chrono::milliseconds playback_settle{1'500};
  std::chrono::milliseconds playback_confirm{3'000};
};

// ---------------------------------------------------------------------------------------------
// Writes of the configuration file

// The saves asked for and the one writer that serves them (see `save_config`).
struct ConfigWrites {
  using Result = std::expected<void, std::error_code>;
  std::uint64_t asked = 0;  // saves asked for, numbered from 1
  bool writing = false;     // the writer is under way
  // The saves no completed write has covered yet, by number.
  std::vector<std::pair<std::uint64_t, base::OneshotSender<Result>>> waiting;
};

// ---------------------------------------------------------------------------------------------

struct AgentShared : std::enable_shared_from_this<AgentShared> {
  AgentShared();
  ~AgentShared();
  AgentShared(const AgentShared&) = delete;
  AgentShared& operator=(const AgentShared&) = delete;

  std::filesystem::path config_path;
  std::shared_ptr<MediaBackend> media;
  std::shared_ptr<VolumeBackend> volume;
  base::Sender<AgentEvent> agent_events;
  base::BroadcastSender<ServerMessage> pushes;  // capacity 64
  base::BroadcastSender<TelemetryEvent> telemetry;  // capacity 128
  base::Locked<Config> config;
  std::atomic<std::uint64_t> next_connection_id{1};
  base::Locked<std::map<std::uint64_t, base::Sender<ConnectionSignal>>> connections;
  base::Locked<std::map<std::string, std::set<std::uint64_t>, std::less<>>> device_connections;
  base::Locked<PairingQueue> pairing_queue;
  base::Locked<std::map<std::string, std::uint64_t, std::less<>>> media_revisions;
  base::AsyncMutex<std::monostate> control_lock;
  // Made at start from the cryptographic generator and handed only to the Bluetooth bridges:
  // a loopback connection to "/bluetooth" is a Bluetooth phone only when its upgrade request
  // carries it (compared in constant time).
  const std::string bridge_secret;
  // The loopback ports the Bluetooth bridges connect from, each with its phone's device, so that
  // a bridge's connection counts under its device from its accept (registered_bridge_peer).
  const std::shared_ptr<BridgePorts> bridge_ports = std::make_shared<BridgePorts>();

  // Runtime and time.
  boost::asio::any_io_executor executor;            // where connection tasks run
  boost::asio::thread_pool* blocking_pool = nullptr;  // for backend calls that block
  std::shared_ptr<base::Clock> clock;
  AgentTimings timings;
  AgentLimits limits;
  base::Locked<PeerTable> peers;
  base::Locked<ConfigWrites> config_writes;
  ServerHooks hooks;
};

inline constexpr std::size_t kPushCapacity = 64;
inline constexpr std::size_t kTelemetryCapacity = 128;

// A copy of the configured computer name (takes `config`; never call while holding it).
[[nodiscard]] std::string config_computer_name(AgentShared& shared);

// Saves the configuration as it is in memory: a change made before the call is in the file once
// the call completes, with the result of the write that took it. The configuration's lock is held
// only to copy it, never across the write (two fsyncs, seconds on a slow disk), so that no hello's
// token check waits for the disk. One write at a time, on the blocking pool, each of the
// configuration as it is when the write starts, so the file always ends with the latest; saves
// asked for while a write is under way share the next one. Call without holding `config`.
boost::asio::awaitable<std::expected<void, std::error_code>> save_config(std::shared_ptr<AgentShared> shared);
// The same for a thread that may block (never one of the blocking pool's, which the write needs).
[[nodiscard]] std::expected<void, std::error_code> save_config_blocking(AgentShared& shared);

}  // namespace pordavix::core
