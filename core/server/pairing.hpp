#pragma once
// The pairing queue and its approval, the connection registry operations, and the desktop's
// pairing and device-removal operations.
//
// Operations that take a `PairingQueue&` expect the caller to hold `pairing_queue` and do not
// release it; they take `connections` inside (lock order: `pairing_queue` before `connections`).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "core/server/agent_shared.hpp"
#include "core/server/connection.hpp"

namespace pordavix::core {

inline constexpr std::string_view kRequestEndedText = "This request has ended. Ask the phone to connect again.";
inline constexpr std::string_view kPhoneDisconnectedText = "Phone disconnected";

// Queues a signal on one connection's channel; dropped silently when the connection is gone.
void notify_connection(AgentShared& shared, std::uint64_t connection_id, ConnectionSignal signal);

// Records an authenticated connection under its device id. Beyond the connections one device
// may hold, its oldest others are told to end.
void register_session(AgentShared& shared, std::uint64_t connection_id, std::string_view device_id);

// Queues a pairing request of this connection; the rejection reason "duplicate_request" when
// this connection or this device already has another request queued.
// Beyond the limits on the requests of its peer and on its undecided requests it is refused the
// same way, and so it is at its network's limit or the queue's length when its peer holds
// requests already; for a peer that holds none, another request makes room (it ends as
// "queue_expired").
// A queued request marks the connection as having one pending.
[[nodiscard]] std::optional<std::string> enqueue_pairing_request(AgentShared& shared, ConnectionState& connection,
                                                                 std::string device_id, std::string device_name,
                                                                 std::optional<ClientPlatform> platform);

// With `pairing_queue` held: ends every request whose deadline has passed ("expired" for the
// head, "queue_expired" behind it) and renumbers when anything went.
void expire_pending_pairings(AgentShared& shared, PairingQueue& queue);

// With `pairing_queue` held: numbers the entries by their place, gives a new head its decision
// window (raising PairRequested) and tells each phone whose place changed.
void renumber_pairing_queue(AgentShared& shared, PairingQueue& queue);

// Drops one connection's queued requests without telling anyone, then expires and renumbers.
void remove_pending_for_connection(AgentShared& shared, std::uint64_t connection_id);

// A connection's side of the desktop's decision: with the queue locked and expired, takes the
// head entry only when it is this connection's request with this id (and renumbers). For an
// approval, `decide` (when given) is called with the queue held, before the request leaves it, so
// that the connection goes from being kept for its request to being kept as decided with no moment
// between; when it fails (room-making took the connection first) nothing is taken.
[[nodiscard]] std::optional<PendingPairing> take_decided_request(AgentShared& shared, std::uint64_t connection_id,
                                                                 std::string_view request_id,
                                                                 const std::function<bool()>& decide = {});

// Whether a pair_request of a device is approved again without asking the user. A device id is
// no secret: it travels in clear in every hello and pair_request. So a known device is paired
// again without asking only over Bluetooth, whose link the system has authenticated and
// encrypted, and only when it is approved for Bluetooth. Over the network it asks the user like
// any other phone.
[[nodiscard]] bool may_reapprove_automatically(const Config& config, std::string_view device_id, bool is_bluetooth);

// Completes a request on the connection that asked (which runs this): a fresh token, the
// device stored with the token's hash only, the connection authenticated, "pair_ok", the
// desktop told, telemetry, and the snapshot. A failed save answers "save_failed" instead. The
// device stays paired, and the desktop hears of it, only once "pair_ok" has been handed to the
// connection: when the phone has gone by then, the store is taken back and the connection ends.
// An automatic re-approval decides for the phone as it stores (`ConnectionState::decide`); when
// room-making took the connection first, nothing is done.
boost::asio::awaitable<void> approve_pairing(PendingPairing entry, bool automatic, std::shared_ptr<AgentShared> shared,
                                             ConnectionState& connection, ConnectionWriter& writer);

// The request shown to the desktop user.
struct PendingPairingView {
  std::string request_id;
  std::string device_name;
  std::string peer_ip;
  std::uint64_t expires_at = 0;
  std::uint64_t waiting_count = 0;
  bool operator==(const PendingPairingView&) const = default;
};

[[nodiscard]] std::optional<PendingPairingView> pending_pairing_view(AgentShared& shared);
// {"request_id","device_name","peer_ip","expires_at","waiting_count"} in that order, or null.
[[nodiscard]] std::string pending_pairing_view_json(const std::optional<PendingPairingView>& view);

// The desktop's decision on the head request: handed to its connection, which completes it.
// Fails with kRequestEndedText or kPhoneDisconnectedText.
[[nodiscard]] std::expected<void, std::string> decide_pairing_request(AgentShared& shared, std::string_view request_id,
                                                                      bool allow);

// Forgets a paired device (and its Bluetooth approval) and ends its open connections. The
// removal takes effect in memory and on the connections even when saving fails; the save's
// error is returned so the desktop can say that it will come back after a restart.
[[nodiscard]] std::expected<void, std::error_code> remove_paired_device(AgentShared& shared, std::string_view device_id);

}  // namespace pordavix::core
