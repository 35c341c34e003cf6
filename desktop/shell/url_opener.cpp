#include "desktop/shell/url_opener.hpp"

#include <fmt/format.h>

#include "desktop/appcfg/page_permissions.hpp"
#include "desktop/shell/shell_paths.hpp"

namespace pordavix::desktop {

bool url_openable(std::string_view url) {
  // The same patterns the settings page is granted.
  static const PagePermissions scope = page_permissions();
  return scope.allows_url(url);
}

UrlOpener::UrlOpener(std::string launcher) : launcher_(std::move(launcher)) {}

std::expected<void, std::string> UrlOpener::open(std::string_view url) const {
  if (!url_openable(url)) return std::unexpected(fmt::format("opening \"{}\" is not allowed", url));
  auto pid = spawn_detached(launcher_, {launcher_, std::string(url)}, true);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

}  // namespace pordavix::desktop
