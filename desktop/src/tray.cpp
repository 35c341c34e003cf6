#include "desktop/src/tray.hpp"

#include <array>

#include "desktop/appcfg/app_config.hpp"

namespace pordavix::desktop {
namespace {

struct TrayTexts {
  std::string_view code;
  std::string_view open_settings;
  std::string_view quit;
};

constexpr std::array<TrayTexts, 18> kTrayTexts = {{
    {"en", "Open Settings", "Quit"},
    {"es", "Abrir ajustes", "Salir"},
    {"pt", "Abrir configurações", "Sair"},
    {"de", "Einstellungen öffnen", "Beenden"},
    {"ja", "設定を開く", "終了"},
    {"ko", "설정 열기", "종료"},
    {"fr", "Ouvrir les paramètres", "Quitter"},
    {"zh", "打开设置", "退出"},
    {"hi", "सेटिंग खोलें", "बंद करें"},
    {"id", "Buka Pengaturan", "Keluar"},
    {"ar", "فتح الإعدادات", "خروج"},
    {"it", "Apri Impostazioni", "Esci"},
    {"ru", "Открыть настройки", "Выход"},
    {"tr", "Ayarları Aç", "Çıkış"},
    {"th", "เปิดการตั้งค่า", "ออก"},
    {"vi", "Mở Cài đặt", "Thoát"},
    {"pl", "Otwórz ustawienia", "Zakończ"},
    {"bn", "সেটিংস খুলুন", "প্রস্থান"},
}};

const TrayTexts& texts_for(std::string_view code) {
  for (const auto& t : kTrayTexts)
    if (t.code == code) return t;
  return kTrayTexts.front();
}

}  // namespace

std::string_view open_settings_label(std::string_view code) { return texts_for(code).open_settings; }
std::string_view quit_label(std::string_view code) { return texts_for(code).quit; }

std::expected<MenuItem, std::string> make_tray_menu_item(Shell& shell, std::string id, std::string text) {
  return shell.create_menu_item(std::move(id), std::move(text));
}

void show_settings_window(Shell& shell) {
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
  event.prevent_close();
  (void)shell.hide_window(label);
}

}  // namespace pordavix::desktop
