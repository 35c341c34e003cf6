#pragma once
// The tray icon with its two-item menu and the one settings window, which closing only hides.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/shell/shell.hpp"

namespace pordavix::desktop {

inline constexpr std::string_view kOpenSettingsItem = "open_settings";
inline constexpr std::string_view kQuitItem = "quit";

// The menu texts for a UI language code; any other code gives the English ones.
[[nodiscard]] std::string_view open_settings_label(std::string_view code);
[[nodiscard]] std::string_view quit_label(std::string_view code);

// The two menu items, managed so that a change of the UI language can relabel them.
struct TrayMenuItems {
  MenuItem open_settings;
  MenuItem quit;
};

// One enabled menu item without an accelerator; the error is the shell's.
[[nodiscard]] std::expected<MenuItem, std::string> make_tray_menu_item(Shell& shell, std::string id, std::string text);

// Moves the settings window to its saved position, shows it and gives it the focus. Failures
// are ignored; from another thread the shell carries the steps out on the main thread, in order.
void show_settings_window(Shell& shell);

// A double click of the left button shows the settings window; nothing else does anything.
void on_tray_icon_event(Shell& shell, const TrayIconEvent& event);
// "quit" exits with code 0; "open_settings" shows the settings window.
void on_tray_menu_event(Shell& shell, const MenuEvent& event);
// A close request hides the window instead.
void on_settings_window_event(Shell& shell, std::string_view label, WindowEvent& event);

}  // namespace pordavix::desktop
