#include "core/server/pairing.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/match.hpp"

namespace pordavix::core {

namespace {

constexpr const char* kTarget = "pordavix_core::server";

std::uint64_t ms_count(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

void send_agent_event(AgentShared& shared, AgentEvent event) {
  // A desktop that stopped listening drops the event.
  (void)shared.agent_events.send(std::move(event));
}

// Whether a stuck connection may lose the signal: a message may be, but never the desktop's
// decision on its request or the order to end.
bool may_be_dropped(const ConnectionSignal& signal) {
  return base::match(
      signal, [](const ConnectionSignal::Send&) { return true; },
      [](const ConnectionSignal::Disconnect&) { return false; },
      [](const ConnectionSignal::PairingDecision&) { return false; });
}

}  // namespace

void notify_connection(AgentShared& shared, std::uint64_t connection_id, ConnectionSignal signal) {
  bool overflowed = false;
  {
    auto connections = shared.connections.lock();
    auto it = connections->find(connection_id);
    if (it == connections->end()) return;
    // A connection that does not take its notices is stuck writing to a phone that stopped
    // reading: further notices are dropped, and the connection is told to end.
    const std::size_t backlog = it->second.queued();
    if (may_be_dropped(signal) && backlog >= shared.limits.max_signal_backlog) {
      if (backlog == shared.limits.max_signal_backlog) {
        (void)it->second.send(ConnectionSignal::Disconnect{});
        overflowed = true;
      }
    } else {
      (void)it->second.send(std::move(signal));
    }
  }
  if (overflowed) log_refusal(shared, fmt::format("connection:{}", connection_id), Refusal::SignalBacklog);
}

void register_session(AgentShared& shared, std::uint64_t connection_id, std::string_view device_id) {
  std::vector<std::uint64_t> surplus;
  {
    auto devices = shared.device_connections.lock();
    auto it = devices->find(device_id);
    if (it == devices->end()) it = devices->emplace(std::string(device_id), std::set<std::uint64_t>{}).first;
    auto& ids = it->second;
    ids.insert(connection_id);
    // Beyond a device's share its oldest connections end (ids grow with age): the newest is the
    // phone's live one, and an old one may linger after its network went away.
    for (auto old = ids.begin(); ids.size() > shared.limits.max_connections_per_device && old != ids.end();) {
      if (*old == connection_id) {
        ++old;
        continue;
      }
      surplus.push_back(*old);
      old = ids.erase(old);
    }
    for (auto id : surplus) notify_connection(shared, id, ConnectionSignal::Disconnect{});
  }
  for (auto id : surplus) log_refusal(shared, fmt::format("connection:{}", id), Refusal::DeviceConnections);
}

namespace {

// Gives the head its decision window from now.
void start_decision_window(AgentShared& shared, PendingPairing& head) {
  head.deadline = shared.clock->now() + shared.timings.head_window;
  head.expires_at = shared.clock->unix_ms() + ms_count(shared.timings.head_window);
}

// Brings the settings window to the front for the head.
void raise_window(AgentShared& shared, const PendingPairing& head) {
  send_agent_event(shared, AgentEvent::PairRequested{head.request_id, head.device_name, head.peer_ip});
}

}  // namespace

void renumber_pairing_queue(AgentShared& shared, PairingQueue& queue) {
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto& entry = queue[i];
    if (entry.position == i) continue;
    entry.position = i;
    if (i == 0) {
      // The event brings the settings window to the front; beyond a few times a minute the head
      // waits in the window, which shows it whenever it is open, until the allowance lets it
      // come forward (expire_pending_pairings).
      start_decision_window(shared, entry);
      entry.raised_window = admit_window_raise(shared, entry.peer_key);
      if (entry.raised_window) raise_window(shared, entry);
    }
    notify_connection(shared, entry.connection_id,
                      ConnectionSignal::Send{ServerMessage::PairPending{entry.request_id, entry.expires_at, i}});
  }
}

void expire_pending_pairings(AgentShared& shared, PairingQueue& queue) {
  bool removed = false;
  for (auto it = queue.begin(); it != queue.end();) {
    if (it->deadline > shared.clock->now()) {
      ++it;
      continue;
    }
    const char* reason = it->position == 0 ? "expired" : "queue_expired";
    notify_connection(shared, it->connection_id, ConnectionSignal::Send{ServerMessage::PairRejected{reason}});
    mark_request_waiting(shared, it->connection_id, false);
    it = queue.erase(it);
    removed = true;
  }
  if (removed) renumber_pairing_queue(shared, queue);
  // A head that could not bring the window forward does so once the allowance has refilled,
  // with its decision window from then.
  if (queue.empty()) return;
  auto& head = queue.front();
  if (head.position != 0 || head.raised_window || head.decision_sent) return;
  if (!admit_window_raise(shared, head.peer_key, false)) return;
  head.raised_window = true;
  start_decision_window(shared, head);
  raise_window(shared, head);
  notify_connection(shared, head.connection_id,
                    ConnectionSignal::Send{ServerMessage::PairPending{head.request_id, head.expires_at, 0}});
}

namespace {

// The request that gives way to a request from a peer that holds none, when the queue, or the
// newcomer's prefix (`within_prefix`), holds as many as it may: of the prefix that holds the
// most requests, its peer that holds the most, the oldest request that nobody is deciding (not
// the head, which the window shows, nor a decided one). Ties go to the one whose request came
// first. A few peers that hold many requests give way before a phone that holds one.
std::optional<std::size_t> choose_pairing_room(const PairingQueue& queue, std::optional<std::string_view> within_prefix) {
  std::vector<std::string> prefixes;
  prefixes.reserve(queue.size());
  for (const auto& e : queue) prefixes.push_back(peer_prefix(e.peer_key));
  std::map<std::string_view, std::size_t> per_prefix;
  std::map<std::string_view, std::size_t> per_peer;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    ++per_prefix[prefixes[i]];
    ++per_peer[queue[i].peer_key];
  }
  const auto candidate = [&](std::size_t i, std::optional<std::string_view> prefix) {
    return i > 0 && !queue[i].decision_sent && (!prefix || prefixes[i] == *prefix);
  };
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (!candidate(i, within_prefix)) continue;
    if (!chosen || per_prefix[prefixes[i]] > per_prefix[prefixes[*chosen]]) chosen = i;
  }
  if (!chosen) return std::nullopt;
  const std::string_view prefix = prefixes[*chosen];
  for (std::size_t i = *chosen + 1; i < queue.size(); ++i)
    if (candidate(i, prefix) && per_peer[queue[i].peer_key] > per_peer[queue[*chosen].peer_key]) chosen = i;
  return chosen;
}

}  // namespace

std::optional<std::string> enqueue_pairing_request(AgentShared& shared, ConnectionState& connection,
                                                   std::string device_id, std::string device_name,
                                                   std::optional<ClientPlatform> platform) {
  auto queue = shared.pairing_queue.lock();
  expire_pending_pairings(shared, *queue);
  std::size_t from_peer = 0;
  std::size_t from_prefix = 0;
  const std::string prefix = peer_prefix(connection.peer_key);
  for (const auto& entry : *queue) {
    if (entry.peer_key == connection.peer_key) ++from_peer;
    if (peer_prefix(entry.peer_key) == prefix) ++from_prefix;
    const bool same_connection = entry.connection_id == connection.connection_id;
    const bool same_device = entry.device_id == device_id;
    if (!same_connection && !same_device) continue;
    if (same_connection && same_device) {
      notify_connection(shared, connection.connection_id,
                        ConnectionSignal::Send{
                            ServerMessage::PairPending{entry.request_id, entry.expires_at, entry.position}});
      return std::nullopt;
    }
    return std::string("duplicate_request");
  }
  // Beyond its limits, and when the queue is full, a request is answered as a duplicate: phones
  // are known to handle only the reasons that the protocol names, and none of them says "full".
  // A full prefix or queue refuses only a peer that holds requests already; for a peer that
  // holds none, another request gives way.
  const bool prefix_full = from_prefix >= shared.limits.max_pending_pairs_per_prefix;
  const bool queue_full = queue->size() >= shared.limits.max_pairing_queue;
  std::optional<std::size_t> room;
  if (from_peer < shared.limits.max_pending_pairs_per_peer && (prefix_full || queue_full)) {
    if (from_peer == 0) room = choose_pairing_room(*queue, prefix_full ? std::optional<std::string_view>(prefix) : std::nullopt);
    if (!room) {
      log_refusal(shared, connection.peer_key, prefix_full ? Refusal::PendingPairsInPrefix : Refusal::PairingQueueFull);
      return std::string("duplicate_request");
    }
  }
  if (!admit_pair_request(shared, connection.peer_key, from_peer)) return std::string("duplicate_request");
  if (room) {
    // The request ends as one that waited without reaching the head, which phones know.
    const PendingPairing& gone = (*queue)[*room];
    notify_connection(shared, gone.connection_id, ConnectionSignal::Send{ServerMessage::PairRejected{"queue_expired"}});
    log_refusal(shared, gone.peer_key, Refusal::PairingMadeRoom);
    mark_request_waiting(shared, gone.connection_id, false);
    queue->erase(queue->begin() + static_cast<std::ptrdiff_t>(*room));
  }
  PendingPairing entry;
  entry.request_id = base::uuid_v4();
  entry.device_name = std::move(device_name);
  entry.peer_ip = connection.peer_label;
  entry.device_id = std::move(device_id);
  entry.deadline = shared.clock->now() + shared.timings.queue_window;
  entry.expires_at = shared.clock->unix_ms() + ms_count(shared.timings.queue_window);
  entry.connection_id = connection.connection_id;
  entry.peer_key = connection.peer_key;
  entry.position = UINT64_MAX;
  entry.is_bluetooth = connection.is_bluetooth;
  entry.decision_sent = false;
  entry.platform = platform;
  queue->push_back(std::move(entry));
  mark_request_waiting(shared, connection.connection_id, true);
  renumber_pairing_queue(shared, *queue);
  connection.pairing_pending = true;
  return std::nullopt;
}

void remove_pending_for_connection(AgentShared& shared, std::uint64_t connection_id) {
  auto queue = shared.pairing_queue.lock();
  if (std::erase_if(*queue, [&](const PendingPairing& e) { return e.connection_id == connection_id; }) > 0)
    mark_request_waiting(shared, connection_id, false);
  expire_pending_pairings(shared, *queue);
  renumber_pairing_queue(shared, *queue);
}

std::optional<PendingPairing> take_decided_request(AgentShared& shared, std::uint64_t connection_id,
                                                   std::string_view request_id, const std::function<bool()>& decide) {
  auto queue = shared.pairing_queue.lock();
  expire_pending_pairings(shared, *queue);
  if (queue->empty() || queue->front().connection_id != connection_id || queue->front().request_id != request_id)
    return std::nullopt;
  if (decide && !decide()) return std::nullopt;
  PendingPairing entry = std::move(queue->front());
  queue->pop_front();
  mark_request_waiting(shared, connection_id, false);
  renumber_pairing_queue(shared, *queue);
  return entry;
}

bool may_reapprove_automatically(const Config& config, std::string_view device_id, bool is_bluetooth) {
  if (!is_bluetooth) return false;
  const bool paired =
      std::ranges::any_of(config.paired_devices, [&](const PairedDevice& d) { return d.device_id == device_id; });
  return paired && std::ranges::find(config.bluetooth_approved_devices, device_id) !=
                       config.bluetooth_approved_devices.end();
}

namespace {

enum class StoreOutcome { Stored, NoLongerPaired, Taken };

// What an approval changed in the configuration, so that it can be taken back.
struct ApprovalUndo {
  std::string device_id;
  std::string token_hash;                // of the record the approval stored
  std::optional<PairedDevice> previous;  // the record it replaced, and where that stood
  std::size_t previous_index = 0;
  bool added_bluetooth = false;
};

struct StoreResult {
  StoreOutcome outcome = StoreOutcome::Stored;
  ApprovalUndo undo;
};

// The approval's store in memory, on the blocking pool: under one configuration lock, an automatic
// re-approval checks that the device is still paired and decides for the phone, the device is
// stored, and the session is registered, so that a device removal either comes first or finds the
// connection and ends it. The file is written afterwards, without the lock.
struct StoreApproval {
  std::shared_ptr<AgentShared> shared;
  PendingPairing entry;
  std::string token_hash;
  bool automatic = false;
  std::uint64_t connection_id = 0;
  std::function<bool()> decide;

  StoreResult operator()() const {
    auto config = shared->config.lock();
    if (automatic) {
      if (!may_reapprove_automatically(*config, entry.device_id, entry.is_bluetooth))
        return {StoreOutcome::NoLongerPaired, {}};
      if (decide && !decide()) return {StoreOutcome::Taken, {}};
    }
    StoreResult result;
    result.undo.device_id = entry.device_id;
    result.undo.token_hash = token_hash;
    const auto now_ms = shared->clock->unix_ms();
    std::uint64_t paired_at = now_ms;
    std::optional<ClientPlatform> platform = entry.platform;
    const auto& devices = config->paired_devices;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].device_id != entry.device_id) continue;
      result.undo.previous = devices[i];
      result.undo.previous_index = i;
      paired_at = devices[i].paired_at;
      if (!platform) platform = devices[i].platform;
      break;
    }
    config->upsert_paired_device(
        PairedDevice{entry.device_id, entry.device_name, token_hash, paired_at, now_ms, platform});
    auto& bluetooth = config->bluetooth_approved_devices;
    if (entry.is_bluetooth && std::ranges::find(bluetooth, entry.device_id) == bluetooth.end()) {
      bluetooth.push_back(entry.device_id);
      result.undo.added_bluetooth = true;
    }
    register_session(*shared, connection_id, entry.device_id);
    return result;
  }
};

// Takes an approval's store back: the device's record as it was before (or none), its Bluetooth
// approval as it was, the connection no longer registered under it. Only while the record is
// still the approval's own: a removal or another pairing of the device since then stays.
void undo_approval(AgentShared& shared, std::uint64_t connection_id, const ApprovalUndo& undo) {
  {
    auto config = shared.config.lock();
    auto& devices = config->paired_devices;
    const auto it = std::ranges::find_if(devices, [&](const PairedDevice& d) { return d.device_id == undo.device_id; });
    if (it != devices.end() && it->token_hash == undo.token_hash) {
      devices.erase(it);
      if (undo.previous)
        devices.insert(devices.begin() + static_cast<std::ptrdiff_t>(std::min(undo.previous_index, devices.size())),
                       *undo.previous);
      if (undo.added_bluetooth) std::erase(config->bluetooth_approved_devices, undo.device_id);
    }
  }
  auto sessions = shared.device_connections.lock();
  auto it = sessions->find(undo.device_id);
  if (it == sessions->end()) return;
  it->second.erase(connection_id);
  if (it->second.empty()) sessions->erase(it);
}

// Takes the store back and writes the configuration without it. A write that began before the
// approval's own may have taken the device already, so this writes even when that one failed; a
// failure here leaves the file to the next save.
boost::asio::awaitable<void> withdraw_approval(std::shared_ptr<AgentShared> shared, std::uint64_t connection_id,
                                               ApprovalUndo undo) {
  undo_approval(*shared, connection_id, undo);
  auto saving = save_config(shared);
  (void)co_await std::move(saving);
}

boost::asio::awaitable<void> send_rejection(ConnectionWriter& writer, std::string reason) {
  ServerMessage rejected = ServerMessage::PairRejected{std::move(reason)};
  auto sending = send_server_message(writer, std::move(rejected));
  (void)co_await std::move(sending);
}

}  // namespace

boost::asio::awaitable<void> approve_pairing(PendingPairing entry, bool automatic, std::shared_ptr<AgentShared> shared,
                                             ConnectionState& connection, ConnectionWriter& writer) {
  const std::string token = base::random_hex_token(32);
  StoreApproval store{shared, entry, base::sha256_hex(token), automatic, connection.connection_id, connection.decide};
  auto stored = co_await base::run_blocking(*shared->blocking_pool, std::move(store), "pairing task panicked");
  if (stored && stored->outcome == StoreOutcome::Taken) {
    // Room-making took the connection before the agent decided: nothing is done for it.
    end_step(connection);
    co_return;
  }
  if (stored && stored->outcome == StoreOutcome::NoLongerPaired) {
    // The desktop removed the device after the request was checked: it asks the user like any
    // other phone.
    auto rejection = enqueue_pairing_request(*shared, connection, entry.device_id, entry.device_name, entry.platform);
    end_step(connection);
    if (rejection) {
      auto sending = send_rejection(writer, *rejection);
      co_await std::move(sending);
    }
    co_return;
  }
  std::expected<void, std::error_code> saved = std::unexpected(std::make_error_code(std::errc::io_error));
  if (stored) {
    auto saving = save_config(shared);
    saved = co_await std::move(saving);
    if (!saved) {
      auto withdrawing = withdraw_approval(shared, connection.connection_id, stored->undo);
      co_await std::move(withdrawing);
    }
  }
  if (!saved) {
    PDX_LOG(Warn, kTarget, fmt::format("Could not save approved device: {}", base::io_error_text(saved.error())));
    end_step(connection);
    auto sending = send_rejection(writer, "save_failed");
    co_await std::move(sending);
    co_return;
  }

  connection.authenticated = true;
  connection.device_id = entry.device_id;
  connection.device_name = entry.device_name;
  connection.platform = entry.platform;
  // Counted as authenticated before the phone is told.
  end_step(connection);

  // The pairing holds only once the phone has its token: a phone that has gone cannot take it.
  bool handed = !writer.connection_ended();
  if (handed) {
    ServerMessage ok = ServerMessage::PairOk{token, read_os_computer_name()};
    // Calls are awaited in statements of their own (g++ 12 and by-value coroutine arguments).
    auto sending = send_server_message(writer, std::move(ok));
    const auto sent = co_await std::move(sending);
    handed = sent.has_value();
  }
  if (!handed) {
    // The connection ends with it, and the desktop hears that the phone left.
    auto withdrawing = withdraw_approval(shared, connection.connection_id, stored->undo);
    co_await std::move(withdrawing);
    PDX_LOG(Info, kTarget, "approved device not kept: its phone left before it got its token");
    co_return;
  }

  if (automatic)
    send_agent_event(*shared, AgentEvent::PairAutoApproved{entry.device_name, entry.platform});
  else
    send_agent_event(*shared, AgentEvent::PairCompleted{entry.device_name, entry.platform});

  if (shared->hooks.mobile_connected) shared->hooks.mobile_connected(*shared, connection, !automatic);
  if (shared->hooks.send_snapshot) {
    auto snapshot = shared->hooks.send_snapshot(shared, connection.is_bluetooth, writer);
    co_await std::move(snapshot);
  }
}

std::optional<PendingPairingView> pending_pairing_view(AgentShared& shared) {
  auto queue = shared.pairing_queue.lock();
  expire_pending_pairings(shared, *queue);
  if (queue->empty()) return std::nullopt;
  const auto& head = queue->front();
  return PendingPairingView{head.request_id, head.device_name, head.peer_ip, head.expires_at, queue->size() - 1};
}

std::string pending_pairing_view_json(const std::optional<PendingPairingView>& view) {
  if (!view) return "null";
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["request_id"] = view->request_id;
  o["device_name"] = view->device_name;
  o["peer_ip"] = view->peer_ip;
  o["expires_at"] = view->expires_at;
  o["waiting_count"] = view->waiting_count;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> decide_pairing_request(AgentShared& shared, std::string_view request_id, bool allow) {
  auto queue = shared.pairing_queue.lock();
  expire_pending_pairings(shared, *queue);
  if (queue->empty() || queue->front().request_id != request_id || queue->front().decision_sent)
    return std::unexpected(std::string(kRequestEndedText));
  auto& head = queue->front();
  auto connections = shared.connections.lock();
  auto it = connections->find(head.connection_id);
  if (it == connections->end() || it->second.is_closed()) return std::unexpected(std::string(kPhoneDisconnectedText));
  if (!it->second.send(ConnectionSignal::PairingDecision{head.request_id, allow}))
    return std::unexpected(std::string(kPhoneDisconnectedText));
  head.decision_sent = true;
  // The user looked at this request: it does not count against its peer's allowance.
  refund_pair_request(shared, head.peer_key, head.raised_window);
  return {};
}

std::expected<void, std::error_code> remove_paired_device(AgentShared& shared, std::string_view device_id) {
  {
    auto config = shared.config.lock();
    std::erase_if(config->paired_devices, [&](const PairedDevice& d) { return d.device_id == device_id; });
    std::erase_if(config->bluetooth_approved_devices, [&](const std::string& id) { return id == device_id; });
  }
  const std::expected<void, std::error_code> saved = save_config_blocking(shared);
  std::set<std::uint64_t> ids;
  {
    auto devices = shared.device_connections.lock();
    auto it = devices->find(device_id);
    if (it != devices->end()) {
      ids = std::move(it->second);
      devices->erase(it);
    }
    for (auto id : ids) notify_connection(shared, id, ConnectionSignal::Disconnect{});
  }
  return saved;
}

}  // namespace pordavix::core
