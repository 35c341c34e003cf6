// link: pordavix_desktop_appcfg
// What the settings page may call of the shell, and which URLs it may open.
#include <gtest/gtest.h>

#include <set>

#include "desktop/appcfg/page_permissions.hpp"

using namespace pordavix::desktop;

TEST(AppcfgPagePermissions, GrantsNinetyNineDistinctOperationsToTheSettingsWindow) {
  // page_permissions returns a value that holds the window label, the operation list and the two
  // checks used below.
  const auto p = page_permissions();
  EXPECT_EQ(p.window_label, "settings");
  EXPECT_EQ(p.operations.size(), 99u);
  // Putting the list into a set catches duplicates: 99 entries that collapse to fewer distinct
  // ones would fail here.
  EXPECT_EQ(std::set<std::string>(p.operations.begin(), p.operations.end()).size(), 99u);
}

TEST(AppcfgPagePermissions, OperationTable) {
  const auto p = page_permissions();
  struct Case {
    const char* label;
    const char* op;
    bool allowed;
  };
  // Operations are matched as exact strings, so an upper-case spelling or the empty string is
  // refused. Every operation is refused for any label other than "settings", including the empty
  // label.
  const Case cases[] = {
      {"settings", "window:show", true},
      {"settings", "window:hide", true},
      {"settings", "window:is_visible", true},
      {"settings", "window:internal_toggle_maximize", true},
      {"settings", "event:listen", true},
      {"settings", "event:unlisten", true},
      {"settings", "event:emit", true},
      {"settings", "autostart:enable", true},
      {"settings", "autostart:disable", true},
      {"settings", "autostart:is_enabled", true},
      {"settings", "opener:open_url", true},
      {"settings", "path:join", true},
      {"settings", "tray:new", true},
      {"settings", "app:version", true},
      // no closing, moving or resizing of windows
      {"settings", "window:close", false},
      {"settings", "window:destroy", false},
      {"settings", "window:set_position", false},
      {"settings", "window:set_size", false},
      {"settings", "window:maximize", false},
      // nothing of the notification, updater and window-state facilities
      {"settings", "notification:notify", false},
      {"settings", "notification:is_permission_granted", false},
      {"settings", "updater:check", false},
      {"settings", "updater:download_and_install", false},
      {"settings", "window-state:save_window_state", false},
      {"settings", "window-state:restore_state", false},
      {"settings", "opener:open_path", false},
      {"settings", "", false},
      {"settings", "WINDOW:SHOW", false},
      // no other window's page
      {"main", "window:show", false},
      {"", "event:listen", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.op);
    // allows takes the window label first and the operation second.
    EXPECT_EQ(p.allows(c.label, c.op), c.allowed);
  }
}

TEST(AppcfgPagePermissions, UrlScope) {
  const auto p = page_permissions();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://pordavix.app/download", true},
      {"http://localhost:8080/x?y=1#z", true},
      {"mailto:support@pordavix.app", true},
      {"tel:+4912345", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"file://localhost/home", false},
      {"FILE:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ftp://example.com/", false},
      {"pordavix://localhost/index.html", false},
      {"/etc/passwd", false},
      {"", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--help", false},
      {" https://example.com", false},
      {"httpsx://example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(p.allows_url(c.url), c.allowed);
  }
}

TEST(AppcfgPagePermissions, GlobMatch) {
  // A star matches any run of characters, including the empty run, and the whole text must be
  // consumed. So "a*b*c" fails on "axxbyy", and "tel:*" fails on "tel" because the colon is
  // missing.
  EXPECT_TRUE(glob_match("https://*", "https://a"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  EXPECT_TRUE(glob_match("*.js", "/assets/index.js"));
  EXPECT_FALSE(glob_match("https://*", "http://a"));
  EXPECT_FALSE(glob_match("tel:*", "tel"));
  EXPECT_TRUE(glob_match("exact", "exact"));
  // Without a star the match is exact, and one extra trailing character fails.
  EXPECT_FALSE(glob_match("exact", "exact!"));
}
