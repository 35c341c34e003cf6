#include "core/server/limits.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "core/server/agent_shared.hpp"

namespace pordavix::core {

namespace {

constexpr const char* kTarget = "pordavix_core::server";

std::uint32_t bit(Refusal kind) { return 1u << static_cast<unsigned>(kind); }

// The allowance's tokens now, refilled for the time that passed.
double tokens_now(Allowance& a, base::Instant now, std::size_t burst, std::chrono::milliseconds refill) {
  const double full = static_cast<double>(burst);
  if (a.tokens < 0) {
    a.tokens = full;
    a.at = now;
    return full;
  }
  if (refill.count() > 0 && now > a.at) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - a.at).count();
    a.tokens = std::min(full, a.tokens + static_cast<double>(elapsed) / static_cast<double>(refill.count()));
  }
  a.at = now;
  return a.tokens;
}

double pair_tokens(const AgentShared& shared, PeerRecord& r, base::Instant now) {
  return tokens_now(r.pair_requests, now, shared.limits.pair_request_burst, shared.limits.pair_request_refill);
}

// Periods of `period` that began since the start of the clock, counted from `phase` on.
std::int64_t periods_begun(base::Instant t, std::chrono::nanoseconds phase, std::chrono::nanoseconds period) {
  const auto since = (t.time_since_epoch() - phase).count();
  const auto n = period.count();
  return since >= 0 ? since / n : -((-since + n - 1) / n);
}

// The allowance's tokens now: one more at each moment `phase` into a period, up to `burst`. The
// phase is drawn when the allowance starts, so the allowances of many peers that were spent at
// one moment come back spread over the period rather than together.
double phased_tokens(Allowance& a, base::Instant now, std::size_t burst, std::chrono::milliseconds refill) {
  const double full = static_cast<double>(burst);
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(refill);
  if (a.tokens < 0) {
    a.tokens = full;
    a.at = now;
    a.phase = std::chrono::nanoseconds(
        period.count() > 0 ? static_cast<std::int64_t>(base::random_below(static_cast<std::uint64_t>(period.count())))
                           : 0);
    return full;
  }
  if (period.count() > 0 && now > a.at)
    a.tokens = std::min(
        full, a.tokens + static_cast<double>(periods_begun(now, a.phase, period) - periods_begun(a.at, a.phase, period)));
  a.at = now;
  return a.tokens;
}

double room_tokens(const AgentShared& shared, PeerRecord& r, base::Instant now) {
  return phased_tokens(r.make_room, now, shared.limits.make_room_burst, shared.limits.make_room_refill);
}

double window_tokens(const AgentShared& shared, PeerTable& t, base::Instant now) {
  return tokens_now(t.window_raises, now, shared.limits.window_raise_burst, shared.limits.window_raise_refill);
}

// A peer that holds a connection, or has used some of an allowance that has not refilled, is
// kept: forgetting it would give it a fresh allowance.
bool holds_nothing(const AgentShared& shared, PeerRecord& r, base::Instant now) {
  return r.connections == 0 && pair_tokens(shared, r, now) >= static_cast<double>(shared.limits.pair_request_burst) &&
         room_tokens(shared, r, now) >= static_cast<double>(shared.limits.make_room_burst);
}

void forget_idle_peers(const AgentShared& shared, PeerTable& table, base::Instant now) {
  if (table.peers.size() > kPeerRecordsKept) {
    for (auto it = table.peers.begin(); it != table.peers.end();)
      it = holds_nothing(shared, it->second, now) ? table.peers.erase(it) : std::next(it);
  }
  if (table.prefixes.size() > kPeerRecordsKept) {
    for (auto it = table.prefixes.begin(); it != table.prefixes.end();)
      it = it->second.unauthenticated == 0 ? table.prefixes.erase(it) : std::next(it);
  }
}

// Takes a connection out of the counts.
void uncount(PeerTable& t, const SlotRecord& s) {
  --t.connections;
  auto peer = t.peers.find(s.peer);
  if (peer != t.peers.end()) --peer->second.connections;
  if (!s.unauthenticated) return;
  --t.unauthenticated;
  if (peer != t.peers.end()) --peer->second.unauthenticated;
  auto prefix = t.prefixes.find(s.prefix);
  if (prefix != t.prefixes.end()) --prefix->second.unauthenticated;
}

// `within_prefix` absent: everyone's connections. A step keeps its place only while the agent
// works on it, and never longer than `step_hold`; a decision keeps it for good.
bool may_make_room(const SlotRecord& s, std::optional<std::string_view> within_prefix, base::Instant now,
                   std::chrono::milliseconds step_hold) {
  const bool held = s.decided || (s.stepping && now - s.stepping_since < step_hold);
  return s.unauthenticated && !s.pairing && !held && s.close && (!within_prefix || s.prefix == *within_prefix);
}

// The connection to close for a newcomer, among those that have not said hello (within one
// prefix, or everyone's when `within_prefix` is absent).
// - A phone goes from its connection to its upgrade and its hello within round trips, each well
//   within `step_time`: a connection that has gone longer without a step has stalled, and every
//   stalled one goes before any that moved since, so a phone on its way is never closed while a
//   stalled connection remains.
// - Among the stalled, the one that has come least far goes first: a phone that upgraded and
//   waits (for its user to allow the pairing, say) stays while connections that stopped earlier
//   in their upgrade remain. Then the one that stalled first.
// - When none has stalled, the one that moved longest ago: to get every other connection newer
//   than a phone's last step, a flood must open them anew within that step, and each costs it its
//   allowance for making room (`kMakeRoomBurst`) once its network holds half its share.
// - Then a flood's, which comes from few prefixes and addresses holding many connections each (a
//   phone's holds one), then the oldest.
// Further messages are not steps: a peer cannot keep a connection fresh by talking.
std::optional<std::uint64_t> choose_room(const PeerTable& t, std::optional<std::string_view> within_prefix,
                                         base::Instant now, const AgentLimits& limits) {
  const auto step_time = limits.step_time;
  const auto candidate = [&](const SlotRecord& s) { return may_make_room(s, within_prefix, now, limits.step_hold); };
  std::map<std::string_view, std::size_t> per_prefix;
  std::map<std::string_view, std::size_t> per_peer;
  for (const auto& [id, s] : t.slots) {
    if (!candidate(s)) continue;
    ++per_prefix[s.prefix];
    ++per_peer[s.peer];
  }
  const auto stalled = [&](const SlotRecord& s) { return now - s.moved_at >= step_time; };
  const auto goes_before = [&](const SlotRecord& a, const SlotRecord& b) {
    // (A stalled connection moved before any that has not stalled, so goes first by its time.)
    if (stalled(a) && stalled(b) && a.progress != b.progress) return a.progress < b.progress;
    if (a.moved_at != b.moved_at) return a.moved_at < b.moved_at;
    if (a.progress != b.progress) return a.progress < b.progress;
    if (per_prefix[a.prefix] != per_prefix[b.prefix]) return per_prefix[a.prefix] > per_prefix[b.prefix];
    return per_peer[a.peer] > per_peer[b.peer];
  };
  std::optional<std::uint64_t> chosen;
  const SlotRecord* first = nullptr;
  // Oldest first, so that the oldest wins a tie.
  for (const auto& [id, s] : t.slots) {
    if (!candidate(s) || (first && !goes_before(s, *first))) continue;
    first = &s;
    chosen = id;
  }
  return chosen;
}

struct Closing {
  std::string peer;
  SlotCloser close;
};

void make_room(PeerTable& t, std::uint64_t id, std::vector<Closing>& closing) {
  auto node = t.slots.extract(id);
  uncount(t, node.mapped());
  closing.push_back({std::move(node.mapped().peer), std::move(node.mapped().close)});
}

}  // namespace

std::string_view refusal_message(Refusal kind) {
  switch (kind) {
    case Refusal::TooManyConnections: return "phone connection refused: too many connections";
    case Refusal::TooManyUnauthenticated:
      return "phone connection refused: too many connections from this peer that have not said hello";
    case Refusal::HandshakeTimeout: return "phone connection closed: no WebSocket upgrade in time";
    case Refusal::MessageTooBig: return "phone connection closed: message too large";
    case Refusal::Idle: return "phone connection closed: neither hello nor a pairing request in time";
    case Refusal::PendingPairs: return "pairing request refused: too many requests waiting from this peer";
    case Refusal::PairingQueueFull: return "pairing request refused: the pairing queue is full";
    case Refusal::PairRequestRate: return "pairing request refused: too many undecided requests from this peer";
    case Refusal::SignalBacklog: return "phone connection closed: too many notices waiting";
    case Refusal::WriteTimeout: return "phone connection closed: the phone stopped reading";
    case Refusal::BridgeSecret:
      return "Bluetooth path asked for without the bridge's secret; served as a network phone";
    case Refusal::TooManyUnauthenticatedInPrefix:
      return "phone connection refused: too many connections from this network that have not said hello";
    case Refusal::MadeRoom:
      return "phone connection closed: it had not said hello, and a newer connection needed its place";
    case Refusal::DeviceConnections:
      return "phone connection closed: its device opened more connections than one device may hold";
    case Refusal::TooManyFrames: return "phone connection closed: too many frames before hello";
    case Refusal::InFlight: return "phone connection closed: too many large messages in flight";
    case Refusal::PendingPairsInPrefix:
      return "pairing request refused: too many requests waiting from this network";
    case Refusal::WindowRaiseRate:
      return "pairing request not brought to the front: too many new requests in all";
    case Refusal::MakeRoomRate:
      return "phone connection refused: no room, and this peer had connections closed for its own too often";
    case Refusal::PairingMadeRoom:
      return "pairing request ended: it waited longest from the busiest peer, and a peer holding none asked";
    case Refusal::CrowdedRate:
      return "phone connection refused: many connections of its network have not said hello, and this peer "
             "opened connections among them too often";
  }
  return "phone connection refused";
}

namespace {

// Refusal warnings of the whole process: once per peer and kind is not enough when a flood comes
// from thousands of addresses (every loopback address, an IPv6 prefix), and the log file is the
// process's. Ten a minute tell what happens; the rest are counted.
constexpr std::size_t kRefusalWarningsPerWindow = 10;
constexpr std::chrono::seconds kRefusalWarningWindow{60};

base::log::RateLimiter& refusal_warnings() {
  // Never destroyed: connections may end, and log, while the process exits.
  static auto* limiter = new base::log::RateLimiter(kRefusalWarningsPerWindow, kRefusalWarningWindow);
  return *limiter;
}

// The kind's name as a field of the summary.
std::string_view refusal_name(Refusal kind) {
  switch (kind) {
    case Refusal::TooManyConnections: return "too_many_connections";
    case Refusal::TooManyUnauthenticated: return "too_many_unauthenticated";
    case Refusal::HandshakeTimeout: return "handshake_timeout";
    case Refusal::MessageTooBig: return "message_too_big";
    case Refusal::Idle: return "idle";
    case Refusal::PendingPairs: return "pending_pairs";
    case Refusal::PairingQueueFull: return "pairing_queue_full";
    case Refusal::PairRequestRate: return "pair_request_rate";
    case Refusal::SignalBacklog: return "signal_backlog";
    case Refusal::WriteTimeout: return "write_timeout";
    case Refusal::BridgeSecret: return "bridge_secret";
    case Refusal::TooManyUnauthenticatedInPrefix: return "too_many_unauthenticated_in_prefix";
    case Refusal::MadeRoom: return "made_room";
    case Refusal::DeviceConnections: return "device_connections";
    case Refusal::TooManyFrames: return "too_many_frames";
    case Refusal::InFlight: return "in_flight";
    case Refusal::PendingPairsInPrefix: return "pending_pairs_in_prefix";
    case Refusal::WindowRaiseRate: return "window_raise_rate";
    case Refusal::MakeRoomRate: return "make_room_rate";
    case Refusal::PairingMadeRoom: return "pairing_made_room";
    case Refusal::CrowdedRate: return "crowded_rate";
  }
  return "other";
}

void write_refusal_summary(const base::log::RateLimiter::Summary& summary) {
  if (summary.empty()) return;
  base::log::Fields fields{
      {"count", summary.total()},
      {"seconds", std::chrono::duration_cast<std::chrono::seconds>(summary.period).count()}};
  for (const auto& [kind, count] : summary.counts) fields.push_back({kind, count});
  base::log::warn(kTarget, "phone connection refusals not logged", fields);
}

// Writes the summary when its window ends, should no further refusal come to write it.
void flush_refusal_summary_later(const boost::asio::any_io_executor& executor, std::shared_ptr<base::Clock> clock,
                                 base::log::RateLimiter::Clock::duration after) {
  if (!executor || !clock) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, after);
  timer->async_wait([timer, executor, clock](const boost::system::error_code& ec) {
    if (ec) return;
    const auto flushed = refusal_warnings().flush(clock->now());
    write_refusal_summary(flushed.summary);
    if (flushed.flush_later) flush_refusal_summary_later(executor, clock, flushed.flush_after);
  });
}

}  // namespace

std::string peer_prefix(std::string_view peer) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(peer), ec);
  if (ec) return std::string(peer);
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  auto b = address.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return boost::asio::ip::address_v6(b).to_string() + "/64";
}

void log_refusal(AgentShared& shared, std::string_view peer, Refusal kind) {
  bool repeat = false;
  {
    auto table = shared.peers.lock();
    auto it = table->peers.find(peer);
    if (it == table->peers.end()) it = table->peers.emplace(std::string(peer), PeerRecord{}).first;
    repeat = (it->second.logged & bit(kind)) != 0;
    it->second.logged |= bit(kind);
  }
  // A repeat of a peer's refusal is not written again, but counted in the summary.
  const auto now = shared.clock->now();
  const auto admission = repeat ? refusal_warnings().count_unlogged(refusal_name(kind), now)
                                : refusal_warnings().admit(refusal_name(kind), now);
  write_refusal_summary(admission.summary);
  if (admission.log) PDX_LOG(Warn, kTarget, std::string(refusal_message(kind)), {"peer", std::string(peer)});
  if (admission.flush_later) flush_refusal_summary_later(shared.executor, shared.clock, admission.flush_after);
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<AgentShared> shared, std::uint64_t id, std::string peer)
    : shared_(std::move(shared)), id_(id), peer_(std::move(peer)) {}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& o) noexcept
    : shared_(std::move(o.shared_)), id_(o.id_), peer_(std::move(o.peer_)) {
  o.shared_.reset();
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    id_ = o.id_;
    peer_ = std::move(o.peer_);
    o.shared_.reset();
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
  if (!shared_) return;
  {
    auto table = shared_->peers.lock();
    // A connection closed to make room is out of the counts already.
    auto it = table->slots.find(id_);
    if (it != table->slots.end()) {
      uncount(*table, it->second);
      table->slots.erase(it);
    }
  }
  shared_.reset();
}

void ConnectionSlot::authenticated() {
  if (!shared_) return;
  auto table = shared_->peers.lock();
  auto it = table->slots.find(id_);
  if (it == table->slots.end() || !it->second.unauthenticated) return;
  auto& s = it->second;
  --table->unauthenticated;
  if (auto peer = table->peers.find(s.peer); peer != table->peers.end()) --peer->second.unauthenticated;
  if (auto prefix = table->prefixes.find(s.prefix); prefix != table->prefixes.end()) --prefix->second.unauthenticated;
  s.unauthenticated = false;
  s.close = nullptr;
  // An admission that cost a phone that said hello was no flood's: the peer that paid for it gets
  // that share back (the address it came from, also when it is counted as a Bluetooth phone now).
  if (!s.paid_by.empty()) {
    if (auto payer = table->peers.find(s.paid_by); payer != table->peers.end()) {
      const auto now = shared_->clock->now();
      payer->second.make_room.tokens = std::min(static_cast<double>(shared_->limits.make_room_burst),
                                                room_tokens(*shared_, payer->second, now) + 1.0);
    }
    s.paid_by.clear();
  }
}

void ConnectionSlot::stepping(bool stepping) {
  if (!shared_) return;
  auto table = shared_->peers.lock();
  auto it = table->slots.find(id_);
  if (it == table->slots.end() || it->second.stepping == stepping) return;
  it->second.stepping = stepping;
  if (stepping) it->second.stepping_since = shared_->clock->now();
}

bool ConnectionSlot::decided() {
  if (!shared_) return true;
  auto table = shared_->peers.lock();
  // A connection closed to make room is out of the table already.
  auto it = table->slots.find(id_);
  if (it == table->slots.end()) return false;
  it->second.decided = true;
  return true;
}

void ConnectionSlot::undecided() {
  if (!shared_) return;
  auto table = shared_->peers.lock();
  auto it = table->slots.find(id_);
  if (it != table->slots.end()) it->second.decided = false;
}

void ConnectionSlot::set_connection_id(std::uint64_t connection_id) {
  if (!shared_) return;
  auto table = shared_->peers.lock();
  auto it = table->slots.find(id_);
  if (it != table->slots.end()) it->second.connection_id = connection_id;
}

void mark_request_waiting(AgentShared& shared, std::uint64_t connection_id, bool waiting) {
  if (connection_id == 0) return;
  auto table = shared.peers.lock();
  for (auto& [id, s] : table->slots) {
    if (s.connection_id != connection_id) continue;
    s.pairing = waiting;
    return;
  }
}

void ConnectionSlot::set_closer(SlotCloser close) {
  if (!shared_) return;
  auto table = shared_->peers.lock();
  auto it = table->slots.find(id_);
  if (it != table->slots.end() && it->second.unauthenticated) it->second.close = std::move(close);
}

void ConnectionSlot::progressed(Progress progress) {
  if (!shared_) return;
  auto table = shared_->peers.lock();
  auto it = table->slots.find(id_);
  if (it == table->slots.end() || progress <= it->second.progress) return;
  it->second.progress = progress;
  it->second.moved_at = shared_->clock->now();
}

void ConnectionSlot::move_to(std::string peer) {
  if (!shared_) return;
  auto table = shared_->peers.lock();
  auto it = table->slots.find(id_);
  if (it != table->slots.end()) {
    SlotRecord moved = it->second;
    uncount(*table, moved);
    ++table->connections;
    moved.peer = peer;
    moved.prefix = peer_prefix(peer);
    auto& to = table->peers[moved.peer];
    ++to.connections;
    if (moved.unauthenticated) {
      ++table->unauthenticated;
      ++to.unauthenticated;
      ++table->prefixes[moved.prefix].unauthenticated;
    }
    it->second = std::move(moved);
  }
  peer_ = std::move(peer);
}

std::optional<std::string> registered_bridge_peer(const AgentShared& shared, std::string_view address,
                                                std::uint16_t port) {
  // The bridges connect from 127.0.0.1; the same port of another loopback address is another
  // program's socket.
  if (address != "127.0.0.1" || !shared.bridge_ports) return std::nullopt;
  auto device = shared.bridge_ports->device_at(port);
  if (!device) return std::nullopt;
  return "bluetooth:" + *device;
}

std::optional<ConnectionSlot> admit_connection(std::shared_ptr<AgentShared> shared, std::string peer) {
  std::optional<Refusal> refused;
  std::vector<Closing> closing;
  std::uint64_t id = 0;
  {
    auto table = shared->peers.lock();
    const auto now = shared->clock->now();
    forget_idle_peers(*shared, *table, now);
    const auto& limits = shared->limits;
    std::string prefix = peer_prefix(peer);
    auto& record = table->peers[peer];
    auto& network = table->prefixes[prefix];
    const auto total_full = [&] {
      return table->unauthenticated >= limits.max_unauthenticated || table->connections >= limits.max_connections;
    };
    const bool prefix_full = network.unauthenticated >= limits.max_unauthenticated_per_prefix;
    const bool full = prefix_full || total_full();
    // Half the share or more: the connections a flood holds there cost it to renew.
    const bool crowded = 2 * network.unauthenticated >= limits.max_unauthenticated_per_prefix ||
                         2 * table->unauthenticated >= limits.max_unauthenticated;
    const bool charged = full || crowded;
    if (record.unauthenticated >= limits.max_unauthenticated_per_peer) {
      refused = Refusal::TooManyUnauthenticated;
    } else if (charged && room_tokens(*shared, record, now) < 1.0) {
      // Decided before any search: a flood's newcomers cost no more than this.
      refused = full ? Refusal::MakeRoomRate : Refusal::CrowdedRate;
    } else {
      if (prefix_full) {
        if (auto room = choose_room(*table, std::string_view(prefix), now, limits))
          make_room(*table, *room, closing);
        else
          refused = Refusal::TooManyUnauthenticatedInPrefix;
      }
      if (!refused && total_full()) {
        if (auto room = choose_room(*table, std::nullopt, now, limits))
          make_room(*table, *room, closing);
        else
          refused = Refusal::TooManyConnections;
      }
      if (!closing.empty() || (!refused && charged)) record.make_room.tokens -= 1.0;
    }
    if (!refused) {
      id = table->next_slot++;
      ++table->connections;
      ++table->unauthenticated;
      ++record.connections;
      ++record.unauthenticated;
      ++network.unauthenticated;
      SlotRecord slot;
      slot.peer = peer;
      slot.prefix = std::move(prefix);
      slot.moved_at = now;
      if (charged) slot.paid_by = peer;
      table->slots.emplace(id, std::move(slot));
    }
  }
  for (auto& c : closing) {
    c.close();
    log_refusal(*shared, c.peer, Refusal::MadeRoom);
  }
  if (refused) {
    log_refusal(*shared, peer, *refused);
    return std::nullopt;
  }
  return ConnectionSlot(std::move(shared), id, std::move(peer));
}

bool admit_pair_request(AgentShared& shared, std::string_view peer, std::size_t queued_from_peer) {
  std::optional<Refusal> refused;
  if (queued_from_peer >= shared.limits.max_pending_pairs_per_peer) {
    refused = Refusal::PendingPairs;
  } else {
    auto table = shared.peers.lock();
    auto it = table->peers.find(peer);
    if (it == table->peers.end()) it = table->peers.emplace(std::string(peer), PeerRecord{}).first;
    if (pair_tokens(shared, it->second, shared.clock->now()) < 1.0)
      refused = Refusal::PairRequestRate;
    else
      it->second.pair_requests.tokens -= 1.0;
  }
  if (refused) log_refusal(shared, peer, *refused);
  return !refused;
}

bool admit_window_raise(AgentShared& shared, std::string_view peer, bool log_refused) {
  {
    auto table = shared.peers.lock();
    if (window_tokens(shared, *table, shared.clock->now()) >= 1.0) {
      table->window_raises.tokens -= 1.0;
      return true;
    }
  }
  if (log_refused) log_refusal(shared, peer, Refusal::WindowRaiseRate);
  return false;
}

void refund_pair_request(AgentShared& shared, std::string_view peer, bool raised_window) {
  auto table = shared.peers.lock();
  const auto now = shared.clock->now();
  auto it = table->peers.find(peer);
  if (it != table->peers.end())
    it->second.pair_requests.tokens = std::min(static_cast<double>(shared.limits.pair_request_burst),
                                               pair_tokens(shared, it->second, now) + 1.0);
  if (raised_window)
    table->window_raises.tokens = std::min(static_cast<double>(shared.limits.window_raise_burst),
                                           window_tokens(shared, *table, now) + 1.0);
}

InFlightCharge::InFlightCharge(AgentShared& shared, std::string device)
    : shared_(&shared), device_(std::move(device)) {}

InFlightCharge::InFlightCharge(InFlightCharge&& o) noexcept
    : shared_(o.shared_), device_(std::move(o.device_)), bytes_(o.bytes_) {
  o.shared_ = nullptr;
  o.bytes_ = 0;
}

InFlightCharge& InFlightCharge::operator=(InFlightCharge&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = o.shared_;
    device_ = std::move(o.device_);
    bytes_ = o.bytes_;
    o.shared_ = nullptr;
    o.bytes_ = 0;
  }
  return *this;
}

InFlightCharge::~InFlightCharge() { release(); }

bool InFlightCharge::cover(std::size_t bytes) {
  if (!shared_ || bytes <= bytes_) return true;
  const std::size_t more = bytes - bytes_;
  auto table = shared_->peers.lock();
  auto& device = table->in_flight_per_device[device_];
  if (device + more > shared_->limits.in_flight_per_device || table->in_flight + more > shared_->limits.in_flight_total) {
    if (device == 0) table->in_flight_per_device.erase(device_);
    return false;
  }
  device += more;
  table->in_flight += more;
  bytes_ = bytes;
  return true;
}

void InFlightCharge::release() {
  if (!shared_ || bytes_ == 0) return;
  {
    auto table = shared_->peers.lock();
    table->in_flight -= bytes_;
    auto it = table->in_flight_per_device.find(device_);
    if (it != table->in_flight_per_device.end()) {
      it->second -= std::min(it->second, bytes_);
      if (it->second == 0) table->in_flight_per_device.erase(it);
    }
  }
  bytes_ = 0;
}

}  // namespace pordavix::core
