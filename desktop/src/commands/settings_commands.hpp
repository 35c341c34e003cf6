#pragma once
// The settings page's commands for Bluetooth, start at login, the UI language and the computer
// name. Each updates the agent's configuration, saves it and takes effect at once in the
// running program, so no restart is needed; the two permission commands are no-ops here.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/src/commands/command_result.hpp"

namespace pordavix::desktop {

class Shell;
struct AppState;
struct CommandServices;

// Whether a text is exactly one of the 18 UI language codes.
[[nodiscard]] bool is_ui_language_code(std::string_view text);

// Starts or stops the Bluetooth listener, clears the start's Bluetooth error and saves
// `bluetooth_enabled`. A listener that cannot start answers its error text and changes nothing;
// a failed save answers the save error's text (the listener change and the value in memory stay).
boost::asio::awaitable<CommandResult> set_bluetooth_enabled(std::shared_ptr<AppState> state,
                                                            std::shared_ptr<const CommandServices> services,
                                                            bool enabled);

// Switches the start-at-login registration first (its failure is the answer and nothing else
// changes), then stores `autostart` when the agent runs. A failed save answers its error text;
// the value stays in memory.
boost::asio::awaitable<CommandResult> set_autostart(Shell* shell, std::shared_ptr<AppState> state, bool enabled);

// Stores the UI language (a code, or nothing to follow the system's language) and relabels the
// tray menu on the main thread. "unsupported language: {}" for anything but the 18 codes;
// "failed to save language: {}" when the file cannot be written (the tray then keeps its texts).
boost::asio::awaitable<CommandResult> set_ui_language(Shell* shell, std::shared_ptr<AppState> state,
                                                      std::shared_ptr<const CommandServices> services,
                                                      std::optional<std::string> language);

// Stores the name as given and renews the mDNS announcement under it (when the agent is
// announced). A failed save answers its error text; the new name stays in memory and is
// announced all the same.
boost::asio::awaitable<CommandResult> set_computer_name(std::shared_ptr<AppState> state,
                                                        std::shared_ptr<const CommandServices> services,
                                                        std::string name);

// Nothing to ask for on this platform: both answer null.
boost::asio::awaitable<CommandResult> request_music_automation();
boost::asio::awaitable<CommandResult> open_accessibility_settings();

}  // namespace pordavix::desktop
