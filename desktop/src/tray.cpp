/*
 * Connects tray and settings-window events to shell calls. Menu labels come from the per-language
 * text table, double clicks and the settings item reveal the settings window, quit exits, and a
 * close request only hides the window.
 */
#include "desktop/src/tray.hpp"

#include "desktop/appcfg/app_config.hpp"
#include "desktop/src/texts.hpp"

namespace pordavix::desktop {

std::string_view open_settings_label(std::string_view code) { return texts_for(code).open_settings; }
std::string_view quit_label(std::string_view code) { return texts_for(code).quit; }

std::expected<MenuItem, std::string> make_tray_menu_item(Shell& shell, std::string id, std::string text) {
  return shell.create_menu_item(std::move(id), std::move(text));
}

void show_settings_window(Shell& shell) {
  // With no window under the settings label, the restore, show and focus steps are all skipped.
  if (!shell.has_window(kSettingsWindowLabel)) return;
  (void)shell.restore_window_state(kSettingsWindowLabel);
  (void)shell.show_window(kSettingsWindowLabel);
  (void)shell.focus_window(kSettingsWindowLabel);
}

void on_tray_icon_event(Shell& shell, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::DoubleClick && event.button == MouseButton::Left) show_settings_window(shell);
}

void on_tray_menu_event(Shell& shell, const MenuEvent& event) {
  if (event.id == kQuitItem) {
    shell.exit(0);
  } else if (event.id == kOpenSettingsItem) {
    show_settings_window(shell);
  }
}

void on_settings_window_event(Shell& shell, std::string_view label, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  // Cancelling the close keeps the window alive, so a later show_settings_window still finds it
  // through has_window.
  event.prevent_close();
  (void)shell.hide_window(label);
}

}  // namespace pordavix::desktop
