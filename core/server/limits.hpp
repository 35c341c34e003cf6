#pragma once
// What one peer may hold of the phone link: each limit is a named constant with its reason and
// the default of `AgentLimits` or `AgentTimings` (tests shrink them). A peer is an IP address,
// or one Bluetooth device (the bridges' loopback connections are not one address). Every
// refusal is logged at warning level once per peer and kind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace pordavix::core {

struct AgentShared;

// A phone sends its upgrade request as soon as it has connected; a peer that sends half of one
// would otherwise hold a descriptor for ever.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// Every message a phone may send before its hello has succeeded (identify, hello, pair_request,
// pair_confirm, ping) is a few hundred bytes. The limit bounds what an unpaired peer can make
// the agent hold, the device id that an approval stores included.
inline constexpr std::size_t kUnauthenticatedMessageMax = 64 * 1024;
// A paired phone's messages may be as large as they always could.
inline constexpr std::size_t kAuthenticatedMessageMax = 64 * 1024 * 1024;
// Messages are read in pieces of this size: memory grows with the bytes that arrive, not with
// the size that a frame header announces.
inline constexpr std::size_t kReadChunk = 64 * 1024;
// Far more than a household's phones, and well below the usual 1,024 descriptors of a process,
// so that a flood of connections leaves the rest of the program its descriptors.
inline constexpr std::size_t kMaxConnections = 256;
// A phone needs one connection to say hello or to ask to pair; a few more cover reconnects
// while an old connection is still being torn down, and phones behind one address.
inline constexpr std::size_t kMaxUnauthenticatedPerPeer = 8;
// A phone says hello or asks to pair right after it connects; a connection that has done
// neither (and has no request waiting) after this long is closed.
inline constexpr std::chrono::seconds kUnauthenticatedIdle{30};
// One phone asks for one pairing at a time; a few more cover phones behind one address.
inline constexpr std::size_t kMaxPendingPairsPerPeer = 3;
// The user decides one request at a time, and a request waits at most 300 s.
inline constexpr std::size_t kMaxPairingQueue = 16;
// Requests that the user never decided (the phone left, or the request expired) use up a
// peer's allowance: ten at once, then one more every six seconds. Each new head of the queue
// brings the settings window to the front.
inline constexpr std::size_t kPairRequestBurst = 10;
inline constexpr std::chrono::seconds kPairRequestRefill{6};
// Pairing notices waiting for a connection that does not take them: it is stuck writing to a
// phone that stopped reading (its write deadline ends it soon).
inline constexpr std::size_t kMaxSignalBacklog = 64;
// A write to a phone that has not completed after this long ends the connection: the phone
// stopped reading, and its connection may hold `control_lock` for every phone meanwhile.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// Phones bridged from Bluetooth at once. A Bluetooth radio keeps at most seven active links, so
// this is every phone a PC can have, and one more for a phone that reconnects while its old
// bridge ends. Each bridge holds two threads; a phone over the cap is hung up on at once.
inline constexpr std::size_t kMaxBridges = 8;

struct AgentLimits {
  std::size_t max_connections = kMaxConnections;
  std::size_t max_unauthenticated_per_peer = kMaxUnauthenticatedPerPeer;
  std::size_t unauthenticated_message_max = kUnauthenticatedMessageMax;
  std::size_t authenticated_message_max = kAuthenticatedMessageMax;
  std::size_t max_pending_pairs_per_peer = kMaxPendingPairsPerPeer;
  std::size_t max_pairing_queue = kMaxPairingQueue;
  std::size_t pair_request_burst = kPairRequestBurst;
  std::chrono::milliseconds pair_request_refill = kPairRequestRefill;
  std::size_t max_signal_backlog = kMaxSignalBacklog;
};

// What a peer was refused; each kind is logged once per peer.
enum class Refusal : std::uint8_t {
  TooManyConnections,
  TooManyUnauthenticated,
  HandshakeTimeout,
  MessageTooBig,
  Idle,
  PendingPairs,
  PairingQueueFull,
  PairRequestRate,
  SignalBacklog,
  WriteTimeout,
  BridgeSecret,
};

// The warning's message for a refusal.
[[nodiscard]] std::string_view refusal_message(Refusal kind);

// The counts kept per peer, behind `peers` in `AgentShared` (lock order: `pairing_queue`
// before `peers`; nothing is taken while `peers` is held).
struct PeerRecord {
  std::size_t connections = 0;
  std::size_t unauthenticated = 0;
  double pair_tokens = -1;  // below 0: a full allowance
  base::Instant pair_tokens_at{};
  std::uint32_t logged = 0;  // one bit per Refusal already logged
};

struct PeerTable {
  std::size_t connections = 0;
  std::map<std::string, PeerRecord, std::less<>> peers;
};

// Logs the refusal at warning level unless this peer's refusal of this kind was logged before.
void log_refusal(AgentShared& shared, std::string_view peer, Refusal kind);

// One connection's place in the counts, from its accept to its end (whatever ends it).
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<AgentShared> shared, std::string peer);
  ConnectionSlot(ConnectionSlot&& o) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& o) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // The connection said hello or completed a pairing: it no longer counts as unauthenticated.
  void authenticated();
  // The connection is counted under another peer (the Bluetooth bridge's client).
  void move_to(std::string peer);
  [[nodiscard]] const std::string& peer() const { return peer_; }

 private:
  void release();
  std::shared_ptr<AgentShared> shared_;
  std::string peer_;
  bool unauthenticated_ = false;
};

// The peer that a connection from `address` and `port` counts under when it is a Bluetooth bridge
// that registered the port it connects from: "bluetooth:" and its device's address.
[[nodiscard]] std::optional<std::string> registered_bridge_peer(const AgentShared& shared, std::string_view address,
                                                                std::uint16_t port);

// Admits a new connection from `peer`, or refuses it (too many connections in all, or too many
// unauthenticated ones from this peer) and logs the refusal.
[[nodiscard]] std::optional<ConnectionSlot> admit_connection(std::shared_ptr<AgentShared> shared, std::string peer);

// Whether `peer` may queue one more pairing request, given the queue's length and the requests
// this peer has queued; takes one of its allowance when it may. Logs a refusal. Called with
// `pairing_queue` held.
[[nodiscard]] bool admit_pair_request(AgentShared& shared, std::string_view peer, std::size_t queued,
                                      std::size_t queued_from_peer);
// The user decided a request of this peer: it gets its allowance back.
void refund_pair_request(AgentShared& shared, std::string_view peer);

}  // namespace pordavix::core
