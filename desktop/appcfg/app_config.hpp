#pragma once
// Built-in settings of the desktop app: its single settings window, package metadata, the
// default window icon and the updater's parameters. All of it is compiled in; there is no
// config file and no way to alter it while the program runs.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pordavix::desktop {

// A semantic version (major.minor.patch[-pre][+build]), compared by semantic-version precedence
// (build metadata takes no part in ordering or equality).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// Strict parse of the semantic-version grammar; the error names what is wrong.
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One window of the application. Sizes are logical pixels.
struct WindowSettings {
  std::string label;
  std::string page;  // key of the asset store without its leading "/"
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;  // not set: the system places the window
  std::optional<double> y;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> data_directory;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_enabled = true;
  bool drag_drop_enabled = true;
  std::optional<bool> devtools;
};

// The update service's endpoints, the release signing key and the installer's mode, fixed at
// build time: the configuration's one plugin entry, "updater", read by the updater as it is.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
  std::string install_mode;

  bool operator==(const UpdaterSettings&) const = default;
  // The entry's JSON form: "endpoints", "pubkey", "windows": {"installMode"}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> icons;
  std::optional<std::string> tray_icon;
  UpdaterSettings updater;  // the plugin configuration: its one entry, "updater"
  std::optional<std::string> csp;
  bool global_script_interfaces = true;
};

// An image as 8-bit RGBA rows, top row first.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

inline constexpr std::string_view kSettingsWindowLabel = "settings";

[[nodiscard]] UpdaterSettings updater_settings();
[[nodiscard]] ApplicationConfig application_config();
// Package information with the version parsed from the configuration's text.
[[nodiscard]] std::expected<PackageInfo, std::string> package_info(const ApplicationConfig& config);
// The running version as text: "0.1.8".
[[nodiscard]] std::string running_version();

// The application mark (a teal square with rounded, transparent corners and four white bars of
// different heights) drawn at the given size with smoothed edges.
[[nodiscard]] Icon render_mark(std::uint32_t size);
// The default window icon: the mark at 32 x 32.
[[nodiscard]] Icon default_window_icon();

// Build settings (generated at configure time).
// The built-in API base address (PORDAVIX_API_URL replaces it at run time).
[[nodiscard]] std::string_view build_api_base_url();
[[nodiscard]] std::string_view build_update_host();
[[nodiscard]] std::string_view build_updater_pubkey();

}  // namespace pordavix::desktop
