#pragma once
// What a peer may hold of the phone link, and what it may make the agent do: each limit is a
// named constant with its reason and the default of `AgentLimits` or `AgentTimings` (tests
// shrink them). A peer is an IP address, or one Bluetooth device (the bridges' loopback
// connections are not one address); peers are also counted by network prefix (IPv4 /24, IPv6
// /64), since one host can hold many addresses of its network. Every refusal is logged at
// warning level.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// Before its hello a connection may send this many WebSocket frames at once (data,
// continuation and control frames alike, empty ones included), then this many a second. A
// phone sends a handful before its hello and one message per frame; an empty continuation
// frame costs a peer six bytes and the agent a pass through its frame parser.
inline constexpr std::size_t kPreHelloFrameBurst = 64;
inline constexpr std::size_t kPreHelloFramesPerSecond = 16;
// Far more than a household's phones, and well below the usual 1,024 descriptors of a process,
// so that a flood of connections leaves the rest of the program its descriptors.
inline constexpr std::size_t kMaxConnections = 256;
// Connections that have not said hello (nor completed a pairing), in all: the rest of the
// connections is kept for phones that authenticate. At this count the one of them that stalled
// longest is closed for a newcomer (see `admit_connection`), so a flood cannot keep a phone out.
inline constexpr std::size_t kMaxUnauthenticated = 64;
// A phone needs one connection to say hello or to ask to pair; a few more cover reconnects
// while an old connection is still being torn down, and phones behind one address.
inline constexpr std::size_t kMaxUnauthenticatedPerPeer = 8;
// One host may hold many addresses of its network: its prefix as a whole may hold this many
// connections that have not said hello (at the count, one of them makes room).
inline constexpr std::size_t kMaxUnauthenticatedPerPrefix = 32;
// How often an address may have a connection closed to make room for its own newcomer, or open
// one while its network (or everyone) holds half its share of connections that have not said
// hello: twice at once, then once a second; a connection that then says hello gives its share
// back. A phone needs room once a visit; a flood that renews its connections the moment they
// close would otherwise close one for every newcomer, thousands a second, and get through the
// older connections to a phone's before the phone has finished its upgrade. A flood that closes
// its own connections and opens them again pays the same: otherwise it could make every other
// connection newer than a phone's last step, for nothing, between two of the phone's steps.
// Beyond it the newcomer is refused at the accept, before any work is done for it. It is kept
// per address, not per network: the addresses of a flood cannot spend the allowance of a phone
// of their network. Each address gets its token back at a moment of the second of its own, so
// that the addresses of a flood that spent theirs together do not come back all at once.
inline constexpr std::size_t kMakeRoomBurst = 2;
inline constexpr std::chrono::milliseconds kMakeRoomRefill{1000};
// How long one step of a phone on its way to hello may take (a round trip over Wi-Fi and its
// handling, with room to spare): a connection that has gone longer without a step has stalled,
// and goes before every connection that moved since when room is made (see `admit_connection`).
inline constexpr std::chrono::milliseconds kStepTime{250};
// How long at most a hello or pairing step keeps its connection's place while the agent works on
// it before deciding (the token check, the pairing queue; no write of the configuration holds
// them up): a fraction of this on a busy machine. The place is kept for the agent's work only,
// never while the phone reads the answer; a pool that stalls keeps no connection out of reach for
// longer than this. Once the agent decides for the phone (its token matched, its user approved
// it), the decision keeps the place for good (`SlotRecord::decided`), whatever the disk does.
inline constexpr std::chrono::milliseconds kStepHold{1000};
// A phone needs one connection, two while it reconnects or over Bluetooth and the network at
// once. Beyond this the device's oldest connection ends: the newest is the phone's live one, and
// one paired token cannot hold the connections of every other phone.
inline constexpr std::size_t kMaxConnectionsPerDevice = 4;
// Bytes of messages larger than any message before hello (kUnauthenticatedMessageMax), being
// read or handled, per paired device and in all. Phones' messages are small; one message of
// the largest size fits a device's budget, two fit the total. A connection whose large message
// would go beyond either is closed.
inline constexpr std::size_t kInFlightPerDevice = kAuthenticatedMessageMax;
inline constexpr std::size_t kInFlightTotal = 2 * kAuthenticatedMessageMax;
// A phone says hello or asks to pair right after it connects; a connection that has done
// neither (and has no request waiting) after this long is closed.
inline constexpr std::chrono::seconds kUnauthenticatedIdle{30};
// One phone asks for one pairing at a time; a few more cover phones behind one address.
inline constexpr std::size_t kMaxPendingPairsPerPeer = 3;
// A few addresses of one network cannot take the queue's places from other networks. A request
// from an address that holds none is never refused for it: the oldest request of the network's
// busiest address gives way (see `choose_pairing_room`).
inline constexpr std::size_t kMaxPendingPairsPerPrefix = 4;
// The user decides one request at a time, and a request waits at most 300 s. At the length, a
// request from an address that holds none makes room as above, in the busiest network.
inline constexpr std::size_t kMaxPairingQueue = 16;
// Requests that the user never decided (the phone left, or the request expired) use up their
// address's allowance: ten at once, then one more every six seconds. A request the user decided
// gives its allowance back. Per address, so that what one address does costs only itself and
// never the other phones of its network.
inline constexpr std::size_t kPairRequestBurst = 10;
inline constexpr std::chrono::seconds kPairRequestRefill{6};
// A new head of the queue brings the settings window to the front, a few times a minute in all:
// four at once, then one more every 15 s. A head beyond that waits in the window without
// bringing it forward (the window shows the head whenever it is open); a head the user decided
// gives its allowance back.
inline constexpr std::size_t kWindowRaiseBurst = 4;
inline constexpr std::chrono::seconds kWindowRaiseRefill{15};
// Pairing notices waiting for a connection that does not take them: it is stuck writing to a
// phone that stopped reading (its write deadline ends it soon).
inline constexpr std::size_t kMaxSignalBacklog = 64;
// A write to a phone that has not completed after this long ends the connection: the phone
// stopped reading, and its connection may hold `control_lock` for every phone meanwhile.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// The largest artwork text that a Bluetooth phone receives (base64); a larger image reaches it
// as artwork without data. The link carries a few hundred kilobits a second at best.
inline constexpr std::size_t kBluetoothArtworkMax = 32'768;
// Records of peers that hold nothing (no connection, full allowances) are dropped once there are
// more than this many; a peer that holds something is never forgotten.
inline constexpr std::size_t kPeerRecordsKept = 1024;

struct AgentLimits {
  std::size_t max_connections = kMaxConnections;
  std::size_t max_unauthenticated = kMaxUnauthenticated;
  std::size_t max_unauthenticated_per_peer = kMaxUnauthenticatedPerPeer;
  std::size_t max_unauthenticated_per_prefix = kMaxUnauthenticatedPerPrefix;
  std::size_t make_room_burst = kMakeRoomBurst;
  std::chrono::milliseconds make_room_refill = kMakeRoomRefill;
  std::chrono::milliseconds step_time = kStepTime;
  std::chrono::milliseconds step_hold = kStepHold;
  std::size_t max_connections_per_device = kMaxConnectionsPerDevice;
  std::size_t unauthenticated_message_max = kUnauthenticatedMessageMax;
  std::size_t authenticated_message_max = kAuthenticatedMessageMax;
  std::size_t pre_hello_frame_burst = kPreHelloFrameBurst;
  std::size_t pre_hello_frames_per_second = kPreHelloFramesPerSecond;
  std::size_t in_flight_per_device = kInFlightPerDevice;
  std::size_t in_flight_total = kInFlightTotal;
  std::size_t max_pending_pairs_per_peer = kMaxPendingPairsPerPeer;
  std::size_t max_pending_pairs_per_prefix = kMaxPendingPairsPerPrefix;
  std::size_t max_pairing_queue = kMaxPairingQueue;
  std::size_t pair_request_burst = kPairRequestBurst;
  std::chrono::milliseconds pair_request_refill = kPairRequestRefill;
  std::size_t window_raise_burst = kWindowRaiseBurst;
  std::chrono::milliseconds window_raise_refill = kWindowRaiseRefill;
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
  TooManyUnauthenticatedInPrefix,
  MadeRoom,
  DeviceConnections,
  TooManyFrames,
  InFlight,
  PendingPairsInPrefix,
  WindowRaiseRate,
  MakeRoomRate,
  PairingMadeRoom,
  CrowdedRate,
};

// The warning's message for a refusal.
[[nodiscard]] std::string_view refusal_message(Refusal kind);

// The network prefix that a peer is counted under as well: "a.b.c.0/24" for an IPv4 address,
// the /64 for an IPv6 address, and the key itself for anything else (a Bluetooth client).
[[nodiscard]] std::string peer_prefix(std::string_view peer);

// An allowance that refills with time: below 0 tokens, a full one. `phase` is where in each
// period an allowance that gains whole tokens at fixed moments gains them.
struct Allowance {
  double tokens = -1;
  base::Instant at{};
  std::chrono::nanoseconds phase{};
};

// The counts kept per peer, behind `peers` in `AgentShared` (lock order: `pairing_queue`
// before `peers`; nothing is taken while `peers` is held).
struct PeerRecord {
  std::size_t connections = 0;
  std::size_t unauthenticated = 0;
  std::uint32_t logged = 0;  // one bit per Refusal already logged
  Allowance pair_requests;   // undecided pairing requests
  Allowance make_room;       // connections closed for this peer's newcomers, or opened in a crowd
};

struct PrefixRecord {
  std::size_t unauthenticated = 0;
};

// How far a connection that has not said hello has come. Each step forward is progress; a
// connection that makes none goes before one that moved since (see `admit_connection`), so a
// phone that goes straight from its connection to its hello is never the one closed for a
// flood's newcomers, whatever step the flood's connections stopped at.
enum class Progress : std::uint8_t {
  Accepted,  // the TCP connection
  Upgraded,  // the WebSocket upgrade is done
  Spoke,     // a message came after it
};

// Closes one connection from another thread (posted to the connection's own strand).
using SlotCloser = std::function<void()>;

// One admitted connection, from its accept to its end.
struct SlotRecord {
  std::string peer;
  std::string prefix;
  std::uint64_t connection_id = 0;  // once its upgrade is done (0 before)
  bool unauthenticated = true;
  bool pairing = false;  // a request of it waits in the pairing queue: never closed for room
  Progress progress = Progress::Accepted;
  base::Instant moved_at{};  // its admission, or its last step forward
  SlotCloser close;          // empty: never closed for room
  // The peer whose allowance for making room paid for its admission (empty: none); it gets it
  // back when the connection says hello, whoever the connection is counted under by then.
  std::string paid_by;
  // The agent works on its hello or a pairing step (since `stepping_since`): not closed for
  // room meanwhile, for `step_hold` at most.
  bool stepping = false;
  base::Instant stepping_since{};
  // The agent decided for the phone (its token matched, or its user approved it): never closed
  // for room from then on, however long the save and the answer take.
  bool decided = false;
};

struct PeerTable {
  std::size_t connections = 0;
  std::size_t unauthenticated = 0;
  std::uint64_t next_slot = 0;
  std::map<std::uint64_t, SlotRecord> slots;  // by admission, oldest first
  std::map<std::string, PeerRecord, std::less<>> peers;
  std::map<std::string, PrefixRecord, std::less<>> prefixes;
  Allowance window_raises;  // new heads of the pairing queue that bring the window forward
  // Bytes of large messages in flight, in all and per device.
  std::size_t in_flight = 0;
  std::map<std::string, std::size_t, std::less<>> in_flight_per_device;
};

// Logs the refusal at warning level unless this peer's refusal of this kind was logged before.
void log_refusal(AgentShared& shared, std::string_view peer, Refusal kind);

// One connection's place in the counts, from its accept to its end (whatever ends it).
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<AgentShared> shared, std::uint64_t id, std::string peer);
  ConnectionSlot(ConnectionSlot&& o) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& o) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // The connection said hello or completed a pairing: it no longer counts as unauthenticated.
  void authenticated();
  // The connection's id, once its upgrade is done: the pairing queue marks by it whether a
  // request of the connection waits (`mark_request_waiting`).
  void set_connection_id(std::uint64_t connection_id);
  // How the connection is closed to make room; until it is given, it is never closed so.
  void set_closer(SlotCloser close);
  // The connection came this far (it never goes back).
  void progressed(Progress progress);
  // Whether the agent works on a hello or pairing step of the connection: from the step's start
  // until its outcome is counted (authenticated, its request queued, or failed), which comes
  // before its answer is written, the connection is not closed for room (`step_hold` at most).
  void stepping(bool stepping);
  // The agent decides for the phone (its token matched, or its user approved it): from now on
  // the connection is never closed for room. False when room-making took it first: then nothing
  // may be done for it. Room-making and a decision never both take a connection.
  [[nodiscard]] bool decided();
  // A decision that did not hold (the approval's save failed): the connection is one that has
  // not said hello again.
  void undecided();
  // The connection is counted under another peer (the Bluetooth bridge's client).
  void move_to(std::string peer);
  [[nodiscard]] const std::string& peer() const { return peer_; }

 private:
  void release();
  std::shared_ptr<AgentShared> shared_;
  std::uint64_t id_ = 0;
  std::string peer_;
};

// The peer that a connection from `address` and `port` counts under when it is a Bluetooth bridge
// that registered the port it connects from: "bluetooth:" and its device's address.
[[nodiscard]] std::optional<std::string> registered_bridge_peer(const AgentShared& shared, std::string_view address,
                                                                std::uint16_t port);

// Marks whether a request of the connection `connection_id` waits in the pairing queue: the
// queue's operations call it as they add or remove a request (with `pairing_queue` held), so a
// connection is kept for its request exactly while the request waits, whatever its task is doing.
void mark_request_waiting(AgentShared& shared, std::uint64_t connection_id, bool waiting);

// Admits a new connection from `peer`. Refused when its address already holds its share of
// connections that have not said hello. While its prefix, or everyone together, holds at least
// half as many such connections as allowed, the admission takes one of the address's allowance
// for making room (refused without one). When they hold as many as allowed (or all connections
// are taken), one of them is closed through its closer (`ConnectionSlot::set_closer`) to make
// room, for the same one of the allowance. Which one: of those that have stalled (no step
// forward, `Progress`, for `step_time`), the one that has come least far, then the one that
// stalled first; only when none has stalled, the one that moved longest ago, then the one that
// has come least far. Then of the prefix that holds the most, of the address that holds the
// most, and the oldest. A connection whose pairing request waits, whose hello or pairing step
// the agent works on (for `step_hold` at most), or that the agent decided for, is kept. With nothing to close the newcomer is
// refused. Refusals and closings are logged.
[[nodiscard]] std::optional<ConnectionSlot> admit_connection(std::shared_ptr<AgentShared> shared, std::string peer);

// Whether `peer` may queue one more pairing request, given the requests it has queued: within
// its share of waiting requests, and of its allowance for undecided ones (one is taken when it
// may). Logs a refusal. Called with `pairing_queue` held.
[[nodiscard]] bool admit_pair_request(AgentShared& shared, std::string_view peer, std::size_t queued_from_peer);
// Whether a request of `peer` at the head of the queue may bring the settings window to the
// front; takes one of the common allowance when it may, and logs a refusal when told to.
// Called with `pairing_queue` held.
[[nodiscard]] bool admit_window_raise(AgentShared& shared, std::string_view peer, bool log_refused = true);
// The user decided a request of this peer: it gets its allowance back, and everyone the
// window's when the request brought the window forward.
void refund_pair_request(AgentShared& shared, std::string_view peer, bool raised_window);

// The bytes of one large message that a connection reads or handles, counted against its
// device's budget and the total until the charge is dropped.
class InFlightCharge {
 public:
  InFlightCharge() = default;
  InFlightCharge(AgentShared& shared, std::string device);
  InFlightCharge(InFlightCharge&& o) noexcept;
  InFlightCharge& operator=(InFlightCharge&& o) noexcept;
  InFlightCharge(const InFlightCharge&) = delete;
  InFlightCharge& operator=(const InFlightCharge&) = delete;
  ~InFlightCharge();

  // Raises the charge to `bytes`; false, and the charge as it was, when that would take the
  // device or everyone beyond the budget.
  [[nodiscard]] bool cover(std::size_t bytes);
  [[nodiscard]] bool active() const { return bytes_ > 0; }

 private:
  void release();
  AgentShared* shared_ = nullptr;
  std::string device_;
  std::size_t bytes_ = 0;
};

}  // namespace pordavix::core
