#include "desktop/src/commands/dispatcher.hpp"

#include <algorithm>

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

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

std::expected<std::string, std::string> read_provider_arg(const json& args, std::string_view command) {
  auto provider = read_text_arg(args, command, "provider");
  if (!provider) return provider;
  if (*provider == "google" || *provider == "apple") return provider;
  return std::unexpected(invalid_args_text(
      command, "provider", fmt::format("unknown variant `{}`, expected `google` or `apple`", *provider)));
}

asio::awaitable<CommandResult> run_service(ServiceCommand body, Shell* shell, std::shared_ptr<AppState> state,
                                           std::string_view unavailable) {
  if (!body) co_return command_error(unavailable);
  co_return co_await body(shell, std::move(state));
}

// Reads the arguments of a command and runs its body.
asio::awaitable<CommandResult> dispatch(Shell* shell, std::shared_ptr<AppState> state,
                                        std::shared_ptr<const CommandServices> services, std::string name, json args) {
  if (name == "get_status") co_return co_await get_status(shell, std::move(state));
  if (name == "list_paired") co_return co_await list_paired(std::move(state));
  if (name == "remove_paired") {
    auto device_id = read_text_arg(args, name, "deviceId");
    if (!device_id) co_return std::unexpected(device_id.error());
    co_return co_await remove_paired(std::move(state), std::move(*device_id));
  }
  if (name == "get_pending_pairing") co_return co_await get_pending_pairing(std::move(state));
  if (name == "decide_pairing") {
    auto request_id = read_text_arg(args, name, "requestId");
    if (!request_id) co_return std::unexpected(request_id.error());
    auto allow = read_bool_arg(args, name, "allow");
    if (!allow) co_return std::unexpected(allow.error());
    co_return co_await decide_pairing(std::move(state), std::move(*request_id), *allow);
  }
  if (name == "set_ui_language") {
    auto language = read_optional_text_arg(args, name, "language");
    if (!language) co_return std::unexpected(language.error());
    co_return co_await set_ui_language(shell, std::move(state), std::move(services), std::move(*language));
  }
  if (name == "set_computer_name") {
    auto computer_name = read_text_arg(args, name, "name");
    if (!computer_name) co_return std::unexpected(computer_name.error());
    co_return co_await set_computer_name(std::move(state), std::move(services), std::move(*computer_name));
  }
  if (name == "set_autostart") {
    auto enabled = read_bool_arg(args, name, "enabled");
    if (!enabled) co_return std::unexpected(enabled.error());
    co_return co_await set_autostart(shell, std::move(state), *enabled);
  }
  if (name == "set_bluetooth_enabled") {
    auto enabled = read_bool_arg(args, name, "enabled");
    if (!enabled) co_return std::unexpected(enabled.error());
    co_return co_await set_bluetooth_enabled(std::move(state), std::move(services), *enabled);
  }
  if (name == "request_music_automation") co_return co_await request_music_automation();
  if (name == "open_accessibility_settings") co_return co_await open_accessibility_settings();
  if (name == "begin_login") {
    auto provider = read_provider_arg(args, name);
    if (!provider) co_return std::unexpected(provider.error());
    if (!services->begin_login) co_return command_error(kSignInNotAvailableText);
    co_return co_await services->begin_login(shell, std::move(state), std::move(*provider));
  }
  if (name == "poll_login") co_return co_await run_service(services->poll_login, shell, state, kSignInNotAvailableText);
  if (name == "cancel_login")
    co_return co_await run_service(services->cancel_login, shell, state, kSignInNotAvailableText);
  if (name == "logout") co_return co_await run_service(services->logout, shell, state, kSignInNotAvailableText);
  if (name == "refresh_account")
    co_return co_await run_service(services->refresh_account, shell, state, kSignInNotAvailableText);
  if (name == "check_for_update")
    co_return co_await run_service(services->check_for_update, shell, state, kUpdatesNotAvailableText);
  co_return command_error(fmt::format("Command {} not found", name));
}

// One call's task: the body's answer, or its failure, goes to the page.
asio::awaitable<void> run_command(Shell* shell, std::string name, json args, Responder responder) {
  auto state = shell->try_state<AppState>();
  if (!state) {
    responder.reject("application state not available");
    co_return;
  }
  CommandResult result = command_error(fmt::format("command {} failed unexpectedly", name));
  try {
    result = co_await dispatch(shell, std::move(state), command_services(*shell), name, std::move(args));
  } catch (...) {
    // The failure text above is the answer.
  }
  if (result)
    responder.resolve(*result);
  else
    responder.reject(std::move(result.error()));
}

}  // namespace

bool is_command_name(std::string_view name) { return std::ranges::find(kCommandNames, name) != kCommandNames.end(); }

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::expected<bool, std::string> read_bool_arg(const json& args, std::string_view command, std::string_view key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return std::unexpected(invalid_args_text(command, key, missing_key_text(command, key)));
  if (!it->is_boolean()) return std::unexpected(invalid_args_text(command, key, invalid_type(*it, "a boolean")));
  return it->get<bool>();
}

std::expected<std::string, std::string> read_text_arg(const json& args, std::string_view command,
                                                      std::string_view key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return std::unexpected(invalid_args_text(command, key, missing_key_text(command, key)));
  if (!it->is_string()) return std::unexpected(invalid_args_text(command, key, invalid_type(*it, "a string")));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_text_arg(const json& args,
                                                                               std::string_view command,
                                                                               std::string_view key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid_args_text(command, key, invalid_type(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

bool ui_invoke_handler(Shell& shell, CommandCall& call) {
  if (!is_command_name(call.name)) return false;
  if (call.name == "restart_to_update") {
    // No answer: the application ends its loop and starts again.
    shell.restart();
    return true;
  }
  base::spawn_detached(shell.runtime().executor(), run_command(&shell, call.name, call.args, call.responder));
  return true;
}

}  // namespace pordavix::desktop
