#pragma once
// Routes the settings page's 18 commands. Each invocation names a command and passes a single
// object with camelCase fields; the dispatcher parses those fields, runs the command body on the
// shell's runtime, and replies to the page with the resulting JSON or the error text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/shell/shell.hpp"

namespace pordavix::desktop {

// Takes a call of one of the 18 commands and returns true; any other name is left unanswered
// and gives false (the shell then answers "Command {name} not found"). Returns at once: each
// command but `restart_to_update` answers later from a task of the shell's runtime;
// `restart_to_update` restarts the application and is not answered.
bool ui_invoke_handler(Shell& shell, CommandCall& call);

// ---- reading the page's arguments (for the dispatcher and its tests)

// "invalid args `{key}` for command `{command}`: {reason}".
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// The reason for a missing key: "command {command} missing required key {key}".
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);

// A required JSON boolean / string; the error is the whole invalid-args text.
[[nodiscard]] std::expected<bool, std::string> read_bool_arg(const nlohmann::json& args, std::string_view command,
                                                             std::string_view key);
[[nodiscard]] std::expected<std::string, std::string> read_text_arg(const nlohmann::json& args,
                                                                    std::string_view command, std::string_view key);
// A string that may be missing or null (both give nothing).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_text_arg(
    const nlohmann::json& args, std::string_view command, std::string_view key);

}  // namespace pordavix::desktop
