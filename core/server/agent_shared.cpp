/*
 * Serves configuration saves through a single writer and renders desktop notices as JSON. Each
 * save takes the next number under config_writes along with a oneshot reply. The first asker while
 * no writer runs starts write_config_rounds, on the blocking pool when there is one, else on its
 * own thread. Each round notes the highest number asked, copies and writes the configuration, then
 * answers every waiting save up to that mark with the same result. Rounds repeat until none wait.
 * save_config awaits the reply and save_config_blocking blocks on it; a dropped reply becomes an
 * I/O error.
 */
#include "core/server/agent_shared.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/ids.hpp"
#include "base/match.hpp"
#include "core/server/telemetry.hpp"

namespace pordavix::core {

namespace {

using SaveResult = ConfigWrites::Result;

// The result used when the write throws or the reply is dropped.
SaveResult failed_write() { return std::unexpected(std::make_error_code(std::errc::io_error)); }

// One write of the configuration as it is now.
SaveResult write_config_now(AgentShared& shared) {
  try {
    // Copied under the lock and written after it is released, so the lock never spans the disk
    // write.
    const Config copy = *shared.config.lock();
    if (shared.hooks.writing_config) shared.hooks.writing_config();
    return copy.save(shared.config_path);
  } catch (const std::exception&) {
    // A standard exception from the copy or the write becomes an I/O error, so the waiting saves
    // are still answered.
    return failed_write();
  }
}

// The writer: writes until every save asked for is covered, each write covering the saves asked
// for before it copied the configuration. Only one runs at a time.
void write_config_rounds(AgentShared& shared) {
  for (;;) {
    std::uint64_t covering = 0;
    {
      auto writes = shared.config_writes.lock();
      if (writes->waiting.empty()) {
        // Cleared under the lock that askers take, so any save asked after this point starts a new
        // writer.
        writes->writing = false;
        return;
      }
      // Saves numbered up to this mark were asked before the copy below, so this write covers
      // them. Example: with saves 1–3 waiting, the mark is 3; save 4, asked during the write,
      // waits for the next round.
      covering = writes->asked;
    }
    const SaveResult result = write_config_now(shared);
    std::vector<base::OneshotSender<SaveResult>> done;
    {
      auto writes = shared.config_writes.lock();
      auto& waiting = writes->waiting;
      // Asked for in order: the covered saves come first.
      const auto rest = std::ranges::find_if(waiting, [&](const auto& w) { return w.first > covering; });
      for (auto it = waiting.begin(); it != rest; ++it) done.push_back(std::move(it->second));
      waiting.erase(waiting.begin(), rest);
    }
    // Replies go out after the lock is released.
    for (auto& d : done) (void)d.send(result);
  }
}

// Asks for a save of the configuration as it is now; starts the writer when none is under way.
base::OneshotReceiver<SaveResult> ask_for_save(AgentShared& shared) {
  auto [tx, rx] = base::oneshot<SaveResult>();
  bool start = false;
  {
    auto writes = shared.config_writes.lock();
    // The pre-increment numbers saves from 1, and appending keeps the list ascending, which the
    // writer's prefix search relies on.
    writes->waiting.emplace_back(++writes->asked, std::move(tx));
    start = !writes->writing;
    writes->writing = true;
  }
  // A writer already running picks this save up, since it loops until nothing waits.
  if (!start) return std::move(rx);
  if (!shared.blocking_pool) {
    // Without a pool the asker writes itself and may also serve saves other threads ask for
    // meanwhile.
    write_config_rounds(shared);
  } else {
    // shared_from_this needs the state to be owned by a shared_ptr; the copy keeps it alive for
    // the posted task.
    boost::asio::post(*shared.blocking_pool, [keep = shared.shared_from_this()] { write_config_rounds(*keep); });
  }
  return std::move(rx);
}

}  // namespace

AgentShared::AgentShared()
    : pushes(base::broadcast_channel<ServerMessage>(kPushCapacity)),
      telemetry(base::broadcast_channel<TelemetryEvent>(kTelemetryCapacity)),
      bridge_secret(base::random_hex_token(32)),
      clock(base::system_clock()) {}

AgentShared::~AgentShared() = default;

std::string config_computer_name(AgentShared& shared) { return shared.config.lock()->computer_name; }

boost::asio::awaitable<SaveResult> save_config(std::shared_ptr<AgentShared> shared) {
  auto rx = ask_for_save(*shared);
  auto received = co_await base::async_recv(rx);
  // A reply sender dropped unsent reads as a failed write.
  if (!received) co_return failed_write();
  co_return std::move(*received);
}

SaveResult save_config_blocking(AgentShared& shared) {
  auto rx = ask_for_save(shared);
  auto received = rx.recv();
  if (!received) return failed_write();
  return std::move(*received);
}

std::string_view AgentEvent::type_name() const {
  static constexpr std::array<std::string_view, 5> names = {
      "pair_requested", "pair_completed", "pair_auto_approved", "client_connected", "client_disconnected"};
  // Names are looked up by the variant's index, so their order must match the kinds' order; the
  // assert catches a kind added without a name.
  static_assert(names.size() == std::variant_size_v<Variant>, "every event kind has its name");
  return names[value.index()];
}

std::string agent_event_json(const AgentEvent& event) {
  using ojson = nlohmann::ordered_json;
  ojson o = ojson::object();
  o["type"] = std::string(event.type_name());
  // Used by the three kinds that carry a device name and a platform.
  const auto device = [&](const std::string& name, const std::optional<ClientPlatform>& platform) {
    o["device_name"] = name;
    serialize_platform_field(o, platform);
  };
  base::match(
      event,
      [&](const AgentEvent::PairRequested& e) {
        o["request_id"] = e.request_id;
        o["device_name"] = e.device_name;
        o["peer_ip"] = e.peer_ip;
      },
      [&](const AgentEvent::PairCompleted& e) { device(e.device_name, e.platform); },
      [&](const AgentEvent::PairAutoApproved& e) { device(e.device_name, e.platform); },
      [&](const AgentEvent::ClientConnected& e) { device(e.device_name, e.platform); },
      [&](const AgentEvent::ClientDisconnected& e) { o["device_name"] = e.device_name; });
  // Compact output, non-ASCII kept as is, and invalid UTF-8 replaced instead of throwing.
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace pordavix::core
