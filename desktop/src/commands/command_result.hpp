#pragma once
// What a command of the settings page gives back: its JSON answer (objects keep their key
// order), or the error text the page shows unchanged.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pordavix::desktop {

using CommandValue = nlohmann::ordered_json;
using CommandResult = std::expected<CommandValue, std::string>;

// The answer of every command that needs the agent while none is stored yet.
inline constexpr std::string_view kAgentNotStartedText = "agent not started";

[[nodiscard]] inline CommandResult command_ok(CommandValue value = nullptr) { return value; }
[[nodiscard]] inline CommandResult command_error(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace pordavix::desktop
