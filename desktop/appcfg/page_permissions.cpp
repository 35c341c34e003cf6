#include "desktop/appcfg/page_permissions.hpp"

#include <algorithm>

#include "desktop/appcfg/app_config.hpp"

namespace pordavix::desktop {

namespace {

// The shell's default set for pages: read-only application, window and web-view queries,
// listeners, events, path helpers, menus, tray icons, images and closing held resources.
constexpr std::string_view kDefaultSet[] = {
    // application queries and application-level listeners
    "app:name", "app:version", "app:identifier", "app:shell_version", "app:bundle_type",
    "app:supports_multiple_windows", "app:register_listener", "app:remove_listener",
    // window queries (28)
    "window:get_all_windows", "window:scale_factor", "window:inner_position", "window:outer_position",
    "window:inner_size", "window:outer_size", "window:current_monitor", "window:primary_monitor",
    "window:monitor_from_point", "window:available_monitors", "window:cursor_position", "window:title",
    "window:theme", "window:is_visible", "window:is_focused", "window:is_maximized", "window:is_minimized",
    "window:is_fullscreen", "window:is_decorated", "window:is_resizable", "window:is_maximizable",
    "window:is_minimizable", "window:is_closable", "window:is_enabled", "window:is_focusable",
    "window:is_always_on_top", "window:is_visible_on_all_workspaces", "window:internal_toggle_maximize",
    // web-view queries and the developer-tools toggle
    "webview:get_all_webviews", "webview:webview_position", "webview:webview_size",
    "webview:internal_toggle_devtools",
    // events
    "event:emit", "event:emit_to", "event:listen", "event:unlisten",
    // path helpers
    "path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join", "path:normalize",
    "path:resolve", "path:resolve_directory",
    // menus
    "menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at", "menu:items",
    "menu:get", "menu:popup", "menu:create_default", "menu:set_as_app_menu", "menu:set_as_window_menu",
    "menu:text", "menu:set_text", "menu:is_enabled", "menu:set_enabled", "menu:set_accelerator",
    "menu:set_as_windows_menu_for_nsapp", "menu:set_as_help_menu_for_nsapp", "menu:is_checked",
    "menu:set_checked", "menu:set_icon",
    // tray icons
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_menu", "tray:set_tooltip",
    "tray:set_title", "tray:set_visible", "tray:set_temp_dir_path", "tray:set_icon_as_template",
    "tray:set_show_menu_on_left_click", "tray:set_menu_on_left_click",
    // images
    "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
    // resources the page holds
    "resources:close",
};

// Beyond the default set: the settings window may show and hide itself, switch start at login,
// and open URLs in the default program.
constexpr std::string_view kExtraGrants[] = {
    "window:show", "window:hide",
    "autostart:enable", "autostart:disable", "autostart:is_enabled",
    "opener:open_url", "opener:reveal_item_in_dir",
};

constexpr std::string_view kUrlScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool PagePermissions::allows(std::string_view label, std::string_view operation) const {
  if (label != window_label) return false;
  return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

bool PagePermissions::allows_url(std::string_view url) const {
  // A URL never holds raw white space or control characters; refusing them keeps anything odd
  // away from the program that opens it.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return std::any_of(url_scope.begin(), url_scope.end(), [&](const std::string& p) { return glob_match(p, url); });
}

PagePermissions page_permissions() {
  PagePermissions p;
  p.window_label = std::string(kSettingsWindowLabel);
  for (auto op : kDefaultSet) p.operations.emplace_back(op);
  for (auto op : kExtraGrants) p.operations.emplace_back(op);
  for (auto s : kUrlScope) p.url_scope.emplace_back(s);
  return p;
}

}  // namespace pordavix::desktop
