#include "core/server/handler.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/match.hpp"
#include "base/text.hpp"
#include "core/server/agent_shared.hpp"
#include "core/server/connection.hpp"
#include "core/server/exclusive_play.hpp"
#include "core/server/fanout.hpp"
#include "core/server/pairing.hpp"
#include "core/server/telemetry.hpp"

namespace pordavix::core {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "pordavix_core::server";
constexpr std::size_t kMaxNameCharacters = 100;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

ClientInfo info_or_empty(const std::optional<ClientInfo>& info) { return info ? *info : ClientInfo{}; }

// What a command's blocking work reports: the player and host it ran on, or a failure text.
struct CommandOutcome {
  std::string_view player;
  std::string_view host;
};
using CommandResult = std::expected<CommandOutcome, std::string>;

// A volume or mute call's outcome as a command's: it acts on the system, not on a player.
CommandResult system_outcome(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected("platform error: " + r.error());
  return CommandOutcome{"system", "system"};
}

// One command's work, run on the blocking pool.
struct RunCommand {
  std::shared_ptr<MediaBackend> media;
  std::shared_ptr<VolumeBackend> volume;
  CommandWork work;
  bool selected_player;
  CommandResult operator()() const {
    return base::match(
        work, [&](const VolumeWork& v) { return system_outcome(volume->set_volume(v.level)); },
        [&](const MuteWork& m) { return system_outcome(volume->set_mute(m.muted)); },
        [&](const MediaWork& m) -> CommandResult {
          auto r = media->run_command_with(m.session_id, m.command, selected_player);
          if (!r) return std::unexpected(r.error().display());
          return CommandOutcome{r->player, r->host};
        });
  }
};

std::string panic_text(const CommandWork& work) {
  return base::match(
      work, [](const VolumeWork&) { return "volume task panicked"; },
      [](const MuteWork&) { return "volume task panicked"; }, [](const MediaWork&) { return "media task panicked"; });
}

// Runs the work on the blocking pool; a task that died gives the panic text.
asio::awaitable<CommandResult> run_command_work(std::shared_ptr<AgentShared> shared, CommandWork work,
                                                bool selected_player) {
  std::string panicked = panic_text(work);
  RunCommand run{shared->media, shared->volume, std::move(work), selected_player};
  auto r = co_await base::run_blocking(*shared->blocking_pool, std::move(run), std::move(panicked));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(*r);
}

// Replies are built by these plain functions, never as braced temporaries inside a co_await
// expression: g++ 12 copies such aggregate temporaries into the coroutine frame bytewise.
ServerMessage auth_required() { return ServerMessage::AuthRequired{}; }
ServerMessage pong() { return ServerMessage::Pong{}; }
ServerMessage pair_rejected(std::string reason) { return ServerMessage::PairRejected{std::move(reason)}; }
ServerMessage error_message(std::string code, std::string text) {
  return ServerMessage::Error{std::move(code), std::move(text)};
}
ServerMessage hello_ok(std::string computer_name, std::string os_computer_name) {
  return ServerMessage::HelloOk{std::move(computer_name), std::move(os_computer_name)};
}

asio::awaitable<void> reply(ConnectionWriter& writer, ServerMessage message) {
  // A reply that cannot be written is dropped; the connection notices the broken socket itself.
  (void)co_await send_server_message(writer, std::move(message));
}

// What a hello's token check decided, together with the store that followed it.
struct HelloAccepted {
  PairedDevice device;  // the stored record as the token found it
  std::string name;     // the name and platform the connection takes
  std::optional<ClientPlatform> platform;
  std::string computer_name;
};

// The token did not match; or it did, but room-making had taken the connection first.
enum class HelloRefused { Token, Taken };
using HelloDecision = std::expected<HelloAccepted, HelloRefused>;

// The hello's decision, on the blocking pool: the token is hashed before the configuration is
// locked, and the check, the decision for the phone, the store of last_seen and of a changed name
// or platform in memory and the registration of the session are one step under the lock, which
// no write of the file holds: a token check never waits for another phone's save. A device
// removed by the desktop is then either gone before the check (the hello is refused) or removed
// after the registration (the removal finds the connection and ends it); it is never stored back.
struct DecideHello {
  std::shared_ptr<AgentShared> shared;
  std::optional<std::string> token;
  std::string sent_name;
  std::optional<ClientPlatform> sent_platform;
  std::uint64_t connection_id = 0;
  bool is_bluetooth = false;
  std::function<bool()> decide;

  HelloDecision operator()() const {
    if (!token) return std::unexpected(HelloRefused::Token);
    const std::string hash = base::sha256_hex(*token);
    auto config = shared->config.lock();
    auto device = verify_token_hash(hash, *config, is_bluetooth);
    if (!device) return std::unexpected(HelloRefused::Token);
    if (shared->hooks.hello_checked) shared->hooks.hello_checked();
    if (decide && !decide()) return std::unexpected(HelloRefused::Taken);
    HelloAccepted accepted{*device, hello_device_name(sent_name, device->name),
                           sent_platform ? sent_platform : device->platform, config->computer_name};
    touch_last_seen(config->paired_devices, device->device_id, shared->clock->unix_ms());
    if (accepted.name != device->name || accepted.platform != device->platform) {
      // The stored record as it is now (last_seen just touched), with the new name and platform.
      PairedDevice updated = *device;
      for (const auto& d : config->paired_devices)
        if (d.device_id == device->device_id) updated = d;
      updated.name = accepted.name;
      updated.platform = accepted.platform;
      config->upsert_paired_device(std::move(updated));
    }
    register_session(*shared, connection_id, device->device_id);
    return accepted;
  }
};

asio::awaitable<void> handle_hello(std::shared_ptr<AgentShared> shared, ConnectionState& connection,
                                   ConnectionWriter& writer, ClientMessage::Hello hello) {
  DecideHello decide{shared,         std::move(hello.token),   std::move(hello.device_name),
                     hello.platform, connection.connection_id, connection.is_bluetooth,
                     connection.decide};
  auto decided = co_await base::run_blocking(*shared->blocking_pool, std::move(decide), "hello task panicked");
  if (decided && !*decided && decided->error() == HelloRefused::Taken) {
    // Room-making took the connection before the token was checked: nothing is done for it.
    end_step(connection);
    co_return;
  }
  if (!decided || !*decided) {
    end_step(connection);
    co_await reply(writer, auth_required());
    co_return;
  }
  HelloAccepted accepted = std::move(**decided);
  // Saved on every hello, before the phone is told; a failure leaves the change in memory only.
  auto saving = save_config(shared);
  (void)co_await std::move(saving);
  remove_pending_for_connection(*shared, connection.connection_id);
  connection.authenticated = true;
  connection.device_id = accepted.device.device_id;
  connection.device_name = accepted.name;
  connection.platform = accepted.platform;
  connection.client_info = info_or_empty(hello.client_info);
  end_step(connection);
  co_await reply(writer, hello_ok(std::move(accepted.computer_name), read_os_computer_name()));
  (void)shared->agent_events.send(AgentEvent::ClientConnected{accepted.name, connection.platform});
  mobile_connected_event(*shared, connection, false);
  co_await send_snapshot(shared, connection.is_bluetooth, writer);
}

asio::awaitable<void> handle_pair_request(std::shared_ptr<AgentShared> shared, ConnectionState& connection,
                                          ConnectionWriter& writer, ClientMessage::PairRequest request) {
  connection.client_info = info_or_empty(request.client_info);
  auto name = check_pair_request(request, connection.authenticated);
  if (!name) {
    end_step(connection);
    co_await reply(writer, pair_rejected(name.error()));
    co_return;
  }
  bool reapprove = false;
  if (connection.is_bluetooth) {
    auto config = shared->config.lock();
    reapprove = may_reapprove_automatically(*config, request.device_id, true);
  }
  if (reapprove) {
    if (shared->hooks.reapproval_checked) shared->hooks.reapproval_checked();
    remove_pending_for_connection(*shared, connection.connection_id);
    PendingPairing entry;
    entry.request_id = base::uuid_v4();
    entry.device_name = *name;
    entry.peer_ip = connection.peer_label;
    entry.device_id = request.device_id;
    entry.deadline = shared->clock->now();
    entry.expires_at = shared->clock->unix_ms();
    entry.connection_id = connection.connection_id;
    entry.is_bluetooth = connection.is_bluetooth;
    entry.platform = request.platform;
    co_await approve_pairing(std::move(entry), true, shared, connection, writer);
    co_return;
  }
  auto rejection = enqueue_pairing_request(*shared, connection, request.device_id, *name, request.platform);
  end_step(connection);
  if (rejection) co_await reply(writer, pair_rejected(*rejection));
}

// A phone that still confirms a code predates approval on the desktop; nothing is confirmed.
asio::awaitable<void> handle_pair_confirm(ConnectionState& connection, ConnectionWriter& writer) {
  end_step(connection);
  co_await reply(writer, pair_rejected("update_required"));
}

asio::awaitable<void> handle_command(std::shared_ptr<AgentShared> shared, ConnectionState& connection,
                                     ConnectionWriter& writer, ClientMessage::Command command) {
  const std::optional<std::string> active = command.session_id || connection.selected_session_id
                                                ? std::nullopt
                                                : shared->media->active_session_id();
  const auto session = choose_command_session(command.session_id, connection.selected_session_id, active);
  const bool selected_player = connection.selected_session_id.has_value();

  auto guard = co_await shared->control_lock.lock();
  CommandResult result = std::unexpected(std::string());
  auto plan = plan_command(command, session);
  if (!plan) {
    result = std::unexpected(plan.error());
  } else {
    result = co_await run_command_work(shared, std::move(*plan), selected_player);
  }
  if (result) {
    const std::optional<std::int64_t> delta = command.action == CommandAction::Skip ? command.delta_ms : std::nullopt;
    control_succeeded_event(*shared, connection, command.action, result->player, result->host, delta, "accepted");
  } else {
    PDX_LOG(Warn, kTarget, "media command failed", {"component", "server"},
            {"action", std::string(command_action_name(command.action))},
            {"kind", std::string(error_code_for(result.error()))});
    co_await reply(writer, error_message("command_failed", result.error()));
  }
  guard.unlock();
}

asio::awaitable<void> handle_select_session(ConnectionState& connection, std::string session_id) {
  const std::string previous =
      connection.selected_session_id ? base::short_session_id(*connection.selected_session_id) : std::string("auto");
  PDX_LOG(Info, kTarget, "playback trace", {"component", "playback"}, {"event", "player_selected"},
          {"sid", base::short_session_id(session_id)}, {"previous_sid", previous});
  connection.selected_session_id = std::move(session_id);
  co_return;
}

asio::awaitable<void> handle_identify(std::shared_ptr<AgentShared> shared, ConnectionWriter& writer) {
  ServerMessage::DesktopInfo info;
  {
    auto config = shared->config.lock();
    info.device_id = config->device_id;
    info.computer_name = config->computer_name;
  }
  co_await reply(writer, std::move(info));
}

asio::awaitable<void> handle_enable_player_selection(std::shared_ptr<AgentShared> shared,
                                                     ConnectionState& connection, ConnectionWriter& writer) {
  connection.player_selection = true;
  co_await reply(writer, build_state_message(*shared));
}

bool needs_authentication(const ClientMessage& message) {
  return base::match(
      message, [](const ClientMessage::Identify&) { return false; }, [](const ClientMessage::Hello&) { return false; },
      [](const ClientMessage::PairRequest&) { return false; }, [](const ClientMessage::PairConfirm&) { return false; },
      [](const ClientMessage::Command&) { return true; }, [](const ClientMessage::SelectSession&) { return true; },
      [](const ClientMessage::EnablePlayerSelection&) { return true; },
      [](const ClientMessage::PlaySession&) { return true; }, [](const ClientMessage::Ping&) { return false; });
}

// A hello, pairing request or pairing confirmation: a step on a phone's way in, which its
// connection keeps its place for while the agent works on it (a token check waits for the
// blocking threads), not while the answer is written. Once the agent decides for the phone, the
// decision keeps the place, however long the save takes.
bool is_hello_or_pairing_step(const ClientMessage& message) {
  return message.is<ClientMessage::Hello>() || message.is<ClientMessage::PairRequest>() ||
         message.is<ClientMessage::PairConfirm>();
}

// The handling of each kind of message, as the coroutine that does it (started by the caller).
asio::awaitable<void> handling_of(std::shared_ptr<AgentShared> shared, ConnectionState& connection,
                                  ConnectionWriter& writer, ClientMessage message) {
  return base::match(
      std::move(message),
      [&](ClientMessage::Identify&&) { return handle_identify(shared, writer); },
      [&](ClientMessage::Hello&& hello) { return handle_hello(shared, connection, writer, std::move(hello)); },
      [&](ClientMessage::PairRequest&& request) {
        return handle_pair_request(shared, connection, writer, std::move(request));
      },
      [&](ClientMessage::PairConfirm&&) { return handle_pair_confirm(connection, writer); },
      [&](ClientMessage::Command&& command) {
        return handle_command(shared, connection, writer, std::move(command));
      },
      [&](ClientMessage::SelectSession&& select) {
        return handle_select_session(connection, std::move(select.session_id));
      },
      [&](ClientMessage::EnablePlayerSelection&&) { return handle_enable_player_selection(shared, connection, writer); },
      [&](ClientMessage::PlaySession&& play) { return play_session(shared, connection, writer, std::move(play)); },
      [&](ClientMessage::Ping&&) { return reply(writer, pong()); });
}

}  // namespace

std::string_view error_code_for(std::string_view text) {
  if (starts_with(text, "session not found")) return "session_not_found";
  if (starts_with(text, "no active session")) return "no_active_session";
  if (contains(text, "not supported")) return "unsupported";
  if (contains(text, "requires ")) return "missing_argument";
  if (contains(text, "task panicked")) return "task_panicked";
  if (starts_with(text, "platform error")) return "platform";
  return "other";
}

std::string hello_device_name(std::string_view sent, std::string_view stored) {
  const std::string_view trimmed = base::utf8_trim(sent);
  if (trimmed.empty() || base::utf8_count_scalars(trimmed) > kMaxNameCharacters) return std::string(stored);
  return std::string(trimmed);
}

std::expected<std::string, std::string> check_pair_request(const ClientMessage::PairRequest& request,
                                                           bool authenticated) {
  if (request.method != std::optional<std::string>("desktop_approval")) return std::unexpected("update_required");
  if (authenticated || base::utf8_trim(request.device_id).empty() ||
      base::utf8_count_scalars(request.device_name) > kMaxNameCharacters)
    return std::unexpected("invalid_request");
  const std::string_view trimmed = base::utf8_trim(request.device_name);
  return trimmed.empty() ? std::string("Android Phone") : std::string(trimmed);
}

std::optional<std::string> choose_command_session(const std::optional<std::string>& message_session,
                                                  const std::optional<std::string>& selected_session,
                                                  const std::optional<std::string>& active_session) {
  if (message_session) return message_session;
  if (selected_session) return selected_session;
  return active_session;
}

std::expected<CommandWork, std::string> plan_command(const ClientMessage::Command& command,
                                                     const std::optional<std::string>& session_id) {
  using Media = std::expected<MediaCommand, std::string>;
  // A media action acts on a session: without one, that is its error before any argument's.
  const auto on_session = [&](auto build) -> std::expected<CommandWork, std::string> {
    if (!session_id) return std::unexpected("no active session");
    Media media = build();
    if (!media) return std::unexpected(std::move(media.error()));
    return MediaWork{*session_id, std::move(*media)};
  };
  switch (command.action) {
    case CommandAction::SetVolume:
      if (!command.level) return std::unexpected("set_volume requires level");
      return VolumeWork{std::min(static_cast<float>(*command.level) / 100.0f, 1.0f)};
    case CommandAction::SetMute:
      if (!command.muted) return std::unexpected("set_mute requires muted");
      return MuteWork{*command.muted};
    case CommandAction::Play: return on_session([] -> Media { return MediaCommand::Play{}; });
    case CommandAction::Pause: return on_session([] -> Media { return MediaCommand::Pause{}; });
    case CommandAction::Stop: return on_session([] -> Media { return MediaCommand::Stop{}; });
    case CommandAction::Toggle: return on_session([] -> Media { return MediaCommand::Toggle{}; });
    case CommandAction::Next: return on_session([] -> Media { return MediaCommand::Next{}; });
    case CommandAction::Previous: return on_session([] -> Media { return MediaCommand::Previous{}; });
    case CommandAction::Seek:
      return on_session([&] -> Media {
        if (!command.position_ms) return std::unexpected("seek requires position_ms");
        // A position beyond the signed range is the end of any media, not a negative one.
        return MediaCommand::Seek{static_cast<std::int64_t>(
            std::min<std::uint64_t>(*command.position_ms, std::numeric_limits<std::int64_t>::max()))};
      });
    case CommandAction::Skip:
      return on_session([&] -> Media {
        if (!command.delta_ms) return std::unexpected("skip requires delta_ms");
        return MediaCommand::Skip{*command.delta_ms};
      });
    case CommandAction::SetShuffle:
      return on_session([&] -> Media {
        if (!command.enabled) return std::unexpected("set_shuffle requires enabled");
        return MediaCommand::SetShuffle{*command.enabled};
      });
    case CommandAction::SetRepeat:
      return on_session([&] -> Media {
        if (!command.mode) return std::unexpected("set_repeat requires mode");
        return MediaCommand::SetRepeat{*command.mode};
      });
  }
  // Not reached: the reader makes only the actions above.
  return std::unexpected("unknown action");
}

std::optional<PairedDevice> verify_token_hash(std::string_view token_hash, const Config& config, bool is_bluetooth) {
  for (const auto& device : config.paired_devices) {
    if (!base::constant_time_equal(token_hash, device.token_hash)) continue;
    if (is_bluetooth && std::ranges::find(config.bluetooth_approved_devices, device.device_id) ==
                            config.bluetooth_approved_devices.end())
      return std::nullopt;
    return device;
  }
  return std::nullopt;
}

std::optional<PairedDevice> verify_token(const std::optional<std::string>& token, const Config& config,
                                         bool is_bluetooth) {
  if (!token) return std::nullopt;
  return verify_token_hash(base::sha256_hex(*token), config, is_bluetooth);
}

asio::awaitable<void> handle_client_message(std::shared_ptr<AgentShared> shared, ConnectionState& connection,
                                            ConnectionWriter& writer, std::string text) {
  auto parsed = deserialize_client_message(text);
  if (!parsed) {
    co_await reply(writer, error_message("bad_message", parsed.error().text()));
    co_return;
  }
  ClientMessage message = std::move(*parsed);
  if (needs_authentication(message) && !connection.authenticated) {
    co_await reply(writer, auth_required());
    co_return;
  }
  if (!connection.authenticated && is_hello_or_pairing_step(message) && connection.step_begins)
    connection.step_begins();
  co_await handling_of(shared, connection, writer, std::move(message));
}

ServerHooks message_handling_hooks() {
  ServerHooks hooks;
  hooks.handle_message = &handle_client_message;
  hooks.send_snapshot = &send_snapshot;
  hooks.mobile_connected = &mobile_connected_event;
  return hooks;
}

}  // namespace pordavix::core
