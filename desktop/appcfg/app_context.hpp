#pragma once
// The application context: everything the shell is built from, assembled once at start.
#include <expected>
#include <string>
#include <vector>

#include "desktop/appcfg/app_config.hpp"
#include "desktop/appcfg/asset_store.hpp"
#include "desktop/appcfg/page_permissions.hpp"

namespace pordavix::desktop {

struct AppContext {
  ApplicationConfig config;
  PackageInfo package;
  Icon default_window_icon;
  AssetStore assets;
  // Scripts added to every page of the application, exposing the shell's script interfaces as
  // global objects (the shell's own, start at login, notifications, URL opener, updater, window
  // state), in this order. Empty when the configuration turns them off.
  std::vector<std::string> global_scripts;
  PagePermissions permissions;
};

// Assembles the context around the given asset store. Fails only when a constant does not
// parse (the version as a semantic version, the development-server address as a URL).
[[nodiscard]] std::expected<AppContext, std::string> app_context(AssetStore assets);

// The name of the page's script message handler and of the event hooks the shell calls.
inline constexpr std::string_view kPageMessageHandler = "pordavix";

}  // namespace pordavix::desktop
