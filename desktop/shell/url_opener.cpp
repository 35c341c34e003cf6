/*
 * Opens a URL only if the settings page's permissions allow it, starting the launcher detached
 * with the URL as its single argument. A refused URL's error message shows only what url_for_text
 * keeps of it.
 */
#include "desktop/shell/url_opener.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "desktop/appcfg/page_permissions.hpp"
#include "desktop/shell/shell_paths.hpp"

namespace pordavix::desktop {

bool url_openable(std::string_view url) {
  // The same patterns the settings page is granted.
  static const PagePermissions scope = page_permissions();
  return scope.allows_url(url);
}

std::string url_for_text(std::string_view url) {
  if (const auto parsed = base::parse_url(url)) return parsed->scheme + "://" + parsed->host;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  const auto colon = url.find(':');
  const auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  // Used only when parse_url fails. Text with no colon, an empty scheme or a first character that
  // is not a letter gives "(not a URL)".
  if (colon != std::string_view::npos && colon > 0 && base::ascii_lower(url[0]) >= 'a' &&
      base::ascii_lower(url[0]) <= 'z' &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char))
    return base::ascii_lowercase(url.substr(0, colon + 1));
  return "(not a URL)";
}

UrlOpener::UrlOpener(std::string launcher) : launcher_(std::move(launcher)) {}

std::expected<void, std::string> UrlOpener::open(std::string_view url) const {
  if (!url_openable(url)) return std::unexpected(fmt::format("opening \"{}\" is not allowed", url_for_text(url)));
  // The launcher is looked up in PATH and is not waited for, so a launcher that fails after it
  // starts still counts as success.
  auto pid = spawn_detached(launcher_, {launcher_, std::string(url)}, true);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

}  // namespace pordavix::desktop
