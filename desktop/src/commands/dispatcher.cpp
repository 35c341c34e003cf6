/*
 * Maps each command name from the settings page to a handler. Most handlers spawn a detached task
 * on the shell's runtime. That task looks up AppState and the command services, reads the call's
 * arguments into typed values, runs the command body, and then resolves or rejects the page's
 * responder. `restart_to_update` restarts the shell instead of being answered. The argument
 * readers turn a missing key or a wrongly typed value into the invalid-args text, naming the value
 * as the phone protocol's reader does. Account and update commands without arguments share one
 * template, which falls back to a fixed text when the services have no implementation.
 */
#include "desktop/src/commands/dispatcher.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "core/server/json_reader.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/commands/command_services.hpp"
#include "desktop/src/commands/paired_commands.hpp"
#include "desktop/src/commands/pairing_commands.hpp"
#include "desktop/src/commands/settings_commands.hpp"
#include "desktop/src/commands/status_command.hpp"

namespace pordavix::desktop {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// How a value that was not expected is named: in the words of the phone protocol's reader.
std::string describe_value(const json& v) {
  using Kind = core::JsonNumber::Kind;
  // Each JSON kind maps to a phrase. Numbers keep the kind nlohmann parsed them as, so 5 goes
  // through as unsigned and -5 as signed. Any other kind, such as binary, is just "value".
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned:
      return core::describe_number({.kind = Kind::U64, .u = v.get<std::uint64_t>()});
    case json::value_t::number_integer: return core::describe_number({.kind = Kind::I64, .i = v.get<std::int64_t>()});
    case json::value_t::number_float: return core::describe_number({.kind = Kind::F64, .f = v.get<double>()});
    case json::value_t::string: return core::describe_string(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For a boolean key given "yes", the reason is "invalid type: " plus core::describe_string's
// phrase for "yes", then ", expected a boolean".
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

// Only the exact, case-sensitive strings google and apple pass; "Google" gets the unknown-variant
// reason. A missing or non-string provider keeps read_text_arg's error unchanged.
std::expected<std::string, std::string> read_provider_arg(const json& args, std::string_view command) {
  auto provider = read_text_arg(args, command, "provider");
  if (!provider) return provider;
  if (*provider == "google" || *provider == "apple") return provider;
  return std::unexpected(invalid_args_text(
      command, "provider", fmt::format("unknown variant `{}`, expected `google` or `apple`", *provider)));
}

// An empty std::function means the services have no implementation yet, so the page gets the
// unavailable text instead of a call through an empty function.
asio::awaitable<CommandResult> run_service(ServiceCommand body, Shell* shell, std::shared_ptr<AppState> state,
                                           std::string_view unavailable) {
  if (!body) co_return command_error(unavailable);
  co_return co_await body(shell, std::move(state));
}

// What a command's body gets from its call.
struct CommandContext {
  Shell* shell;
  std::shared_ptr<AppState> state;
  std::shared_ptr<const CommandServices> services;
  std::string name;
  json args;
};

// A command's body: reads the arguments it needs and runs the command.
using CommandBody = asio::awaitable<CommandResult> (*)(CommandContext);

asio::awaitable<CommandResult> get_status_body(CommandContext c) {
  co_return co_await get_status(c.shell, std::move(c.state));
}

asio::awaitable<CommandResult> list_paired_body(CommandContext c) { co_return co_await list_paired(std::move(c.state)); }

// Each body reads and checks its arguments first, so a bad argument is answered before the command
// itself is run.
asio::awaitable<CommandResult> remove_paired_body(CommandContext c) {
  auto device_id = read_text_arg(c.args, c.name, "deviceId");
  if (!device_id) co_return std::unexpected(device_id.error());
  co_return co_await remove_paired(std::move(c.state), std::move(*device_id));
}

asio::awaitable<CommandResult> get_pending_pairing_body(CommandContext c) {
  co_return co_await get_pending_pairing(std::move(c.state));
}

// Arguments are read in order and the first error ends the call: if neither key is present, the
// answer names only requestId.
asio::awaitable<CommandResult> decide_pairing_body(CommandContext c) {
  auto request_id = read_text_arg(c.args, c.name, "requestId");
  if (!request_id) co_return std::unexpected(request_id.error());
  auto allow = read_bool_arg(c.args, c.name, "allow");
  if (!allow) co_return std::unexpected(allow.error());
  co_return co_await decide_pairing(std::move(c.state), std::move(*request_id), *allow);
}

// A missing or null language reaches set_ui_language as an empty optional; only a present
// non-null, non-string value is refused.
asio::awaitable<CommandResult> set_ui_language_body(CommandContext c) {
  auto language = read_optional_text_arg(c.args, c.name, "language");
  if (!language) co_return std::unexpected(language.error());
  co_return co_await set_ui_language(c.shell, std::move(c.state), std::move(c.services), std::move(*language));
}

asio::awaitable<CommandResult> set_computer_name_body(CommandContext c) {
  auto computer_name = read_text_arg(c.args, c.name, "name");
  if (!computer_name) co_return std::unexpected(computer_name.error());
  co_return co_await set_computer_name(std::move(c.state), std::move(c.services), std::move(*computer_name));
}

asio::awaitable<CommandResult> set_autostart_body(CommandContext c) {
  auto enabled = read_bool_arg(c.args, c.name, "enabled");
  if (!enabled) co_return std::unexpected(enabled.error());
  co_return co_await set_autostart(c.shell, std::move(c.state), *enabled);
}

asio::awaitable<CommandResult> set_bluetooth_enabled_body(CommandContext c) {
  auto enabled = read_bool_arg(c.args, c.name, "enabled");
  if (!enabled) co_return std::unexpected(enabled.error());
  co_return co_await set_bluetooth_enabled(std::move(c.state), std::move(c.services), *enabled);
}

asio::awaitable<CommandResult> request_music_automation_body(CommandContext) {
  co_return co_await request_music_automation();
}

asio::awaitable<CommandResult> open_accessibility_settings_body(CommandContext) {
  co_return co_await open_accessibility_settings();
}

// The provider is checked before the services, so a bad provider is reported even when sign-in has
// no implementation.
asio::awaitable<CommandResult> begin_login_body(CommandContext c) {
  auto provider = read_provider_arg(c.args, c.name);
  if (!provider) co_return std::unexpected(provider.error());
  if (!c.services->begin_login) co_return command_error(kSignInNotAvailableText);
  co_return co_await c.services->begin_login(c.shell, std::move(c.state), std::move(*provider));
}

// The account and update commands without arguments: the implementation plugged into the
// services, or `unavailable` while there is none.
template <ServiceCommand CommandServices::*service, const std::string_view* unavailable>
asio::awaitable<CommandResult> service_body(CommandContext c) {
  // The member pointer selects which function of the services runs, and the string pointer selects
  // the unavailable text. Both are template arguments, so each table entry gets its own function
  // matching the plain CommandBody pointer type.
  co_return co_await run_service(c.services.get()->*service, c.shell, std::move(c.state), *unavailable);
}

// One call's task: the body's answer, or its failure, goes to the page.
asio::awaitable<void> run_command(Shell* shell, CommandBody body, std::string name, json args, Responder responder) {
  // The AppState must be managed on the shell; without it the page is rejected at once and no body
  // runs.
  auto state = shell->try_state<AppState>();
  if (!state) {
    responder.reject("application state not available");
    co_return;
  }
  // Preset so that an exception thrown while building the context or inside the body still gets an
  // answer, e.g. "command logout failed unexpectedly". It is formatted before `name` is moved into
  // the context.
  CommandResult result = command_error(fmt::format("command {} failed unexpectedly", name));
  try {
    CommandContext context{shell, std::move(state), command_services(*shell), std::move(name), std::move(args)};
    result = co_await body(std::move(context));
  } catch (...) {
    // The failure text above is the answer.
  }
  // Exactly one of resolve or reject runs per task, so each spawned command gets a single answer.
  if (result)
    responder.resolve(*result);
  else
    responder.reject(std::move(result.error()));
}

// How a call of a command is taken.
using CommandHandler = void (*)(Shell& shell, CommandCall& call);

// Runs the body as a task of the shell's runtime, which answers the page when it ends.
template <CommandBody body>
void answer_later(Shell& shell, CommandCall& call) {
  // The name, arguments and responder are passed by value into the task, because the task keeps
  // running after this handler returns and the call it was given is gone.
  base::spawn_detached(shell.runtime().executor(), run_command(&shell, body, call.name, call.args, call.responder));
}

// No answer: the application ends its loop and starts again.
void restart_unanswered(Shell& shell, CommandCall&) { shell.restart(); }

// One table entry: the name the page sends and the function that takes its call.
struct Command {
  std::string_view name;  // compared byte for byte
  CommandHandler handler;
};

// Eighteen distinct names. Lookup scans them in this order, and restart_to_update is the only
// entry not run as a task.
constexpr auto kCommands = std::to_array<Command>({
    {"get_status", answer_later<get_status_body>},
    {"list_paired", answer_later<list_paired_body>},
    {"remove_paired", answer_later<remove_paired_body>},
    {"get_pending_pairing", answer_later<get_pending_pairing_body>},
    {"decide_pairing", answer_later<decide_pairing_body>},
    {"set_ui_language", answer_later<set_ui_language_body>},
    {"set_computer_name", answer_later<set_computer_name_body>},
    {"set_autostart", answer_later<set_autostart_body>},
    {"set_bluetooth_enabled", answer_later<set_bluetooth_enabled_body>},
    {"request_music_automation", answer_later<request_music_automation_body>},
    {"open_accessibility_settings", answer_later<open_accessibility_settings_body>},
    {"begin_login", answer_later<begin_login_body>},
    {"poll_login", answer_later<service_body<&CommandServices::poll_login, &kSignInNotAvailableText>>},
    {"cancel_login", answer_later<service_body<&CommandServices::cancel_login, &kSignInNotAvailableText>>},
    {"logout", answer_later<service_body<&CommandServices::logout, &kSignInNotAvailableText>>},
    {"refresh_account", answer_later<service_body<&CommandServices::refresh_account, &kSignInNotAvailableText>>},
    {"check_for_update", answer_later<service_body<&CommandServices::check_for_update, &kUpdatesNotAvailableText>>},
    {"restart_to_update", restart_unanswered},
});

// Returns null for any name not in the table; otherwise the first entry with that exact name.
const Command* find_command(std::string_view name) {
  const auto it = std::ranges::find(kCommands, name, &Command::name);
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace

// For example, invalid_args_text("set_autostart", "enabled", reason) begins "invalid args
// `enabled` for command `set_autostart`: ".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Args that are not a JSON object count as an object without the key, so null or array args give
// the missing-key text. A missing key nests both texts, e.g. "invalid args `enabled` for command
// `set_autostart`: command set_autostart missing required key enabled".
std::expected<bool, std::string> read_bool_arg(const json& args, std::string_view command, std::string_view key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return std::unexpected(invalid_args_text(command, key, missing_key_text(command, key)));
  if (!it->is_boolean()) return std::unexpected(invalid_args_text(command, key, invalid_type(*it, "a boolean")));
  return it->get<bool>();
}

std::expected<std::string, std::string> read_text_arg(const json& args, std::string_view command,
                                                      std::string_view key) {
  // Same shape as read_bool_arg; an empty string counts as a present value.
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return std::unexpected(invalid_args_text(command, key, missing_key_text(command, key)));
  if (!it->is_string()) return std::unexpected(invalid_args_text(command, key, invalid_type(*it, "a string")));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_text_arg(const json& args,
                                                                               std::string_view command,
                                                                               std::string_view key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  // Missing and explicit null both give an empty optional, while an empty string stays a present
  // value.
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid_args_text(command, key, invalid_type(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

// Returns false for an unknown name without touching the call, leaving the answer to the shell.
// For a known name the handler runs before this returns, but any reply comes later from its task.
bool ui_invoke_handler(Shell& shell, CommandCall& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  command->handler(shell, call);
  return true;
}

}  // namespace pordavix::desktop
