#pragma once
// What the settings page may call of the shell itself (window, event, path, menu, tray, start at
// login and URL-opener operations). The program's own commands are outside this list: every page
// of the application may call them. Only pages served from the application's own scheme are
// granted anything.
#include <string>
#include <string_view>
#include <vector>

namespace pordavix::desktop {

struct PagePermissions {
  std::string window_label;              // the window whose page is granted
  std::vector<std::string> operations;   // "<group>:<operation>", such as "window:show"
  std::vector<std::string> url_scope;    // patterns with "*" for URLs the opener may open

  // Whether the page of this window may call this operation.
  [[nodiscard]] bool allows(std::string_view window_label, std::string_view operation) const;
  // Whether the URL opener may open this URL for the page: it matches a scope pattern and holds
  // no control characters or spaces.
  [[nodiscard]] bool allows_url(std::string_view url) const;
};

// The settings page's permissions.
[[nodiscard]] PagePermissions page_permissions();

// Matches text against a pattern in which "*" stands for any run of characters.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace pordavix::desktop
