// link: pordavix_desktop
// The tray's texts and handlers and the settings window's close handler, on the in-memory shell.
#include <gtest/gtest.h>

#include <set>

#include "desktop/appcfg/app_config.hpp"
#include "desktop/src/language.hpp"
#include "desktop/src/tray.hpp"
#include "support/desk_fixture.hpp"

namespace pordavix::desktop {
namespace {

// Checks sample translations and shows that lookup is case-sensitive, with unknown or empty codes
// falling back to English. Counting distinct strings over kUiLanguageCodes catches two languages
// sharing one text, such as one left in English.
TEST(DeskTray, MenuTextsInEveryLanguage) {
  struct Case {
    std::string_view code, open, quit;
  };
  const Case samples[] = {
      {"en", "Open Settings", "Quit"},
      {"de", "Einstellungen öffnen", "Beenden"},
      {"ja", "設定を開く", "終了"},
      {"ar", "فتح الإعدادات", "خروج"},
      // Unknown codes, and codes in another case, fall back to English.
      {"xx", "Open Settings", "Quit"},
      {"", "Open Settings", "Quit"},
      {"DE", "Open Settings", "Quit"},
  };
  for (const auto& c : samples) {
    EXPECT_EQ(open_settings_label(c.code), c.open) << c.code;
    EXPECT_EQ(quit_label(c.code), c.quit) << c.code;
  }
  // Every language has texts of its own.
  std::set<std::string_view> opens, quits;
  for (auto code : kUiLanguageCodes) {
    opens.insert(open_settings_label(code));
    quits.insert(quit_label(code));
  }
  EXPECT_EQ(opens.size(), kUiLanguageCodes.size());
  EXPECT_EQ(quits.size(), kUiLanguageCodes.size());
}

// Each test starts with a saved position of (120, 80) for the settings window and with the tray
// wired to both handlers. The call log is cleared so that calls made while building the tray do
// not appear in the expectations.
struct TrayFixture : ::testing::Test {
  test_support::ShellFixture f;
  TrayFixture() {
    f.shell.set_saved_position(kSettingsWindowLabel, WindowPosition{120, 80});
    (void)f.shell.build_tray(TrayIconSpec{}, on_tray_menu_event, on_tray_icon_event);
    f.shell.clear_calls();
  }
  bool shown() const { return f.shell.window_visible(kSettingsWindowLabel); }
};

// The cases run in order on one fixture, and nothing hides the window between them. A wrong show
// would therefore stay visible and fail every later case. Only the last case, a left double-click,
// shows the window, and the closing checks confirm it was focused at its saved position.
TEST_F(TrayFixture, OnlyALeftDoubleClickShowsTheWindow) {
  using K = TrayIconEvent::Kind;
  struct Case {
    K kind;
    MouseButton button;
    bool shows;
  };
  const Case cases[] = {
      {K::Click, MouseButton::Left, false},       {K::Click, MouseButton::Right, false},
      {K::Click, MouseButton::Middle, false},     {K::DoubleClick, MouseButton::Right, false},
      {K::DoubleClick, MouseButton::Middle, false}, {K::Enter, MouseButton::Left, false},
      {K::Move, MouseButton::Left, false},        {K::Leave, MouseButton::Left, false},
      {K::DoubleClick, MouseButton::Left, true},
  };
  for (const auto& c : cases) {
    f.shell.click_tray(TrayIconEvent{c.kind, c.button});
    EXPECT_EQ(shown(), c.shows) << static_cast<int>(c.kind) << "/" << static_cast<int>(c.button);
  }
  EXPECT_EQ(f.shell.focused_window(), std::string(kSettingsWindowLabel));
  EXPECT_EQ(*f.shell.window_position(kSettingsWindowLabel), (WindowPosition{120, 80}));
}

// The shell sees restore, then show, then focus, each for the "settings" label.
TEST_F(TrayFixture, ShowingRestoresThePositionThenShowsThenFocuses) {
  show_settings_window(f.shell);
  const std::vector<ShellCall> expected = {{"restore_window_state", {"settings"}},
                                           {"show_window", {"settings"}},
                                           {"focus_window", {"settings"}}};
  EXPECT_EQ(f.shell.calls(), expected);
}

// Failed restore and show calls do not stop the sequence, and focus is still called once.
TEST_F(TrayFixture, ShowingGoesOnPastFailures) {
  f.shell.fail("restore_window_state", "no saved state");
  f.shell.fail("show_window", "cannot show");
  show_settings_window(f.shell);
  EXPECT_EQ(f.shell.calls_of("focus_window").size(), 1u);
}

// An unknown item id is ignored and neither shows the window nor requests an exit. Quit requests
// an exit with code 0.
TEST_F(TrayFixture, MenuItems) {
  f.shell.choose_menu_item("no_such_item");
  EXPECT_FALSE(shown());
  EXPECT_FALSE(f.shell.exit_requested());

  f.shell.choose_menu_item("open_settings");
  EXPECT_TRUE(shown());
  EXPECT_EQ(f.shell.focused_window(), std::string(kSettingsWindowLabel));
  // Again while visible: the focus is given again.
  f.shell.clear_calls();
  f.shell.choose_menu_item("open_settings");
  EXPECT_EQ(f.shell.calls_of("focus_window").size(), 1u);

  f.shell.choose_menu_item("quit");
  EXPECT_EQ(f.shell.exit_requested(), 0);
}

// The close handler turns every close request into a hide, so request_close returns false and the
// window survives. This holds even when hiding fails.
TEST_F(TrayFixture, ClosingTheWindowOnlyHidesIt) {
  ASSERT_TRUE(f.shell.on_window_event(kSettingsWindowLabel, on_settings_window_event));
  show_settings_window(f.shell);
  EXPECT_FALSE(f.shell.request_close(kSettingsWindowLabel));
  EXPECT_TRUE(f.shell.window_exists(kSettingsWindowLabel));
  EXPECT_FALSE(shown());
  // A failed hide still keeps the window.
  show_settings_window(f.shell);
  f.shell.fail("hide_window", "cannot hide");
  EXPECT_FALSE(f.shell.request_close(kSettingsWindowLabel));
  EXPECT_TRUE(f.shell.window_exists(kSettingsWindowLabel));
}

// No windows exist in this shell, so show_settings_window makes no shell call at all, not even a
// failing one.
TEST(DeskTrayNoWindow, ShowingWithoutTheWindowDoesNothing) {
  base::Runtime runtime{1, 1, "desk-test-rt"};
  MemoryShell shell{test_support::test_context(), runtime};  // windows not created
  show_settings_window(shell);
  EXPECT_TRUE(shell.calls().empty());
}

}  // namespace
}  // namespace pordavix::desktop
