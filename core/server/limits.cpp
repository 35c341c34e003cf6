#include "core/server/limits.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "core/server/agent_shared.hpp"

namespace pordavix::core {

namespace {

constexpr const char* kTarget = "pordavix_core::server";

// Records of peers that hold nothing are dropped once there are more than this many.
constexpr std::size_t kPeerRecordsKept = 1024;

std::uint32_t bit(Refusal kind) { return 1u << static_cast<unsigned>(kind); }

// The peer's allowance of pairing requests now, refilled for the time that passed.
double pair_tokens_now(const AgentShared& shared, PeerRecord& r, base::Instant now) {
  const double burst = static_cast<double>(shared.limits.pair_request_burst);
  if (r.pair_tokens < 0) {
    r.pair_tokens = burst;
    r.pair_tokens_at = now;
    return burst;
  }
  const auto refill = shared.limits.pair_request_refill.count();
  if (refill > 0 && now > r.pair_tokens_at) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.pair_tokens_at).count();
    r.pair_tokens = std::min(burst, r.pair_tokens + static_cast<double>(elapsed) / static_cast<double>(refill));
  }
  r.pair_tokens_at = now;
  return r.pair_tokens;
}

bool holds_nothing(const AgentShared& shared, PeerRecord& r, base::Instant now) {
  return r.connections == 0 &&
         pair_tokens_now(shared, r, now) >= static_cast<double>(shared.limits.pair_request_burst);
}

void forget_idle_peers(const AgentShared& shared, PeerTable& table, base::Instant now) {
  if (table.peers.size() <= kPeerRecordsKept) return;
  for (auto it = table.peers.begin(); it != table.peers.end();)
    it = holds_nothing(shared, it->second, now) ? table.peers.erase(it) : std::next(it);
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
    case Refusal::PairRequestRate: return "pairing request refused: too many requests from this peer";
    case Refusal::SignalBacklog: return "phone connection closed: too many notices waiting";
    case Refusal::WriteTimeout: return "phone connection closed: the phone stopped reading";
    case Refusal::BridgeSecret:
      return "Bluetooth path asked for without the bridge's secret; served as a network phone";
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
    default: return "other";
  }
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

ConnectionSlot::ConnectionSlot(std::shared_ptr<AgentShared> shared, std::string peer)
    : shared_(std::move(shared)), peer_(std::move(peer)), unauthenticated_(true) {}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& o) noexcept
    : shared_(std::move(o.shared_)), peer_(std::move(o.peer_)), unauthenticated_(o.unauthenticated_) {
  o.shared_.reset();
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    peer_ = std::move(o.peer_);
    unauthenticated_ = o.unauthenticated_;
    o.shared_.reset();
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
  if (!shared_) return;
  {
    auto table = shared_->peers.lock();
    --table->connections;
    auto it = table->peers.find(peer_);
    if (it != table->peers.end()) {
      --it->second.connections;
      if (unauthenticated_) --it->second.unauthenticated;
    }
  }
  shared_.reset();
}

void ConnectionSlot::authenticated() {
  if (!shared_ || !unauthenticated_) return;
  unauthenticated_ = false;
  auto table = shared_->peers.lock();
  auto it = table->peers.find(peer_);
  if (it != table->peers.end()) --it->second.unauthenticated;
}

void ConnectionSlot::move_to(std::string peer) {
  if (!shared_) return;
  auto table = shared_->peers.lock();
  auto it = table->peers.find(peer_);
  if (it != table->peers.end()) {
    --it->second.connections;
    if (unauthenticated_) --it->second.unauthenticated;
  }
  auto& to = table->peers[peer];
  ++to.connections;
  if (unauthenticated_) ++to.unauthenticated;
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
  {
    auto table = shared->peers.lock();
    forget_idle_peers(*shared, *table, shared->clock->now());
    auto& record = table->peers[peer];
    if (table->connections >= shared->limits.max_connections) {
      refused = Refusal::TooManyConnections;
    } else if (record.unauthenticated >= shared->limits.max_unauthenticated_per_peer) {
      refused = Refusal::TooManyUnauthenticated;
    } else {
      ++table->connections;
      ++record.connections;
      ++record.unauthenticated;
    }
  }
  if (refused) {
    log_refusal(*shared, peer, *refused);
    return std::nullopt;
  }
  return ConnectionSlot(std::move(shared), std::move(peer));
}

bool admit_pair_request(AgentShared& shared, std::string_view peer, std::size_t queued, std::size_t queued_from_peer) {
  std::optional<Refusal> refused;
  if (queued >= shared.limits.max_pairing_queue) {
    refused = Refusal::PairingQueueFull;
  } else if (queued_from_peer >= shared.limits.max_pending_pairs_per_peer) {
    refused = Refusal::PendingPairs;
  } else {
    auto table = shared.peers.lock();
    auto it = table->peers.find(peer);
    if (it == table->peers.end()) it = table->peers.emplace(std::string(peer), PeerRecord{}).first;
    if (pair_tokens_now(shared, it->second, shared.clock->now()) < 1.0)
      refused = Refusal::PairRequestRate;
    else
      it->second.pair_tokens -= 1.0;
  }
  if (refused) log_refusal(shared, peer, *refused);
  return !refused;
}

void refund_pair_request(AgentShared& shared, std::string_view peer) {
  auto table = shared.peers.lock();
  auto it = table->peers.find(peer);
  if (it == table->peers.end()) return;
  const double burst = static_cast<double>(shared.limits.pair_request_burst);
  it->second.pair_tokens = std::min(burst, pair_tokens_now(shared, it->second, shared.clock->now()) + 1.0);
}

}  // namespace pordavix::core
