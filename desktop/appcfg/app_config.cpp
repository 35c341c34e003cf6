/*
 * Parses and orders semantic version strings, builds the app's fixed application, window and
 * updater configuration, checks it into package info, and rasterises the window-icon mark.
 * parse_semver cuts build metadata at the first '+', then a pre-release at the first '-' of what
 * remains, and requires exactly three numeric core parts; operator<=> orders core numbers, then
 * pre-release lists, and ignores build metadata. package_info rejects a config whose version or
 * development address fails those checks. render_mark supersamples every pixel against a rounded
 * square and four rounded bars, and default_window_icon draws it at 32 pixels.
 */
#include "desktop/appcfg/app_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace pordavix::desktop {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty pieces, so "a..b" gives "a", "", "b" and an empty input gives one empty piece;
// callers then reject the empty identifier through is_identifier_chars.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Accepts "0" but not "01"; a digit string beyond the 64-bit range makes from_chars report out of
// range, which is answered as "too large".
std::expected<std::uint64_t, std::string> parse_numeric(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected(fmt::format("invalid {} number \"{}\"", what, s));
  if (s.size() > 1 && s[0] == '0') return std::unexpected(fmt::format("{} number \"{}\" has a leading zero", what, s));
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size())
    return std::unexpected(fmt::format("{} number \"{}\" is too large", what, s));
  return v;
}

// Numeric identifiers rank below alphanumeric ones; two numeric ones compare by length first, so
// "9" < "10", which holds only because parse_semver refuses leading zeros. Other pairs compare
// bytewise, so "alpha" < "beta".
std::strong_ordering compare_pre_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a);
  const bool bn = is_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Accepts "scheme://host[:port][/path]" with an http or https scheme and a non-empty host.
bool is_plain_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  const auto authority = rest.substr(0, rest.find('/'));
  const auto colon = authority.rfind(':');
  const auto host = authority.substr(0, colon);
  if (host.empty() || host.find_first_of("@?# ") != std::string_view::npos) return false;
  if (colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (!is_digits(port) || port.size() > 5) return false;
  }
  return true;
}

// Whether the point (px, py) lies in the rectangle with corners rounded to radius r.
bool inside_rounded_rect(double px, double py, double x0, double y0, double x1, double y1, double r) {
  // Clamping pulls the point to the rectangle shrunk by r on every side; along the straight edges
  // the distance is zero, and in a corner it must be within r of that corner's centre. std::clamp
  // needs its low bound not above its high one, so 2r must not exceed either side.
  if (px < x0 || px > x1 || py < y0 || py > y1) return false;
  const double cx = std::clamp(px, x0 + r, x1 - r);
  const double cy = std::clamp(py, y0 + r, y1 - r);
  const double dx = px - cx;
  const double dy = py - cy;
  return dx * dx + dy * dy <= r * r;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + join(pre, '.');
  if (!build.empty()) out += "+" + join(build, '.');
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above any pre-release of the same core, so 1.0.0-rc <
  // 1.0.0.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_pre_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers equal: the shorter list is smaller, so 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty version"));
  SemVer v;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier_chars(id)) return std::unexpected(fmt::format("invalid build metadata in \"{}\"", text));
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  // Searched after the build part is cut off, so a '-' in build metadata is never taken for a
  // pre-release; later dashes stay inside identifiers, giving "1.2.3-rc-1" the single pre-release
  // "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier_chars(id)) return std::unexpected(fmt::format("invalid pre-release in \"{}\"", text));
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return std::unexpected(fmt::format("pre-release number \"{}\" has a leading zero", id));
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return std::unexpected(fmt::format("\"{}\" is not major.minor.patch", text));
  auto major = parse_numeric(core[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_numeric(core[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_numeric(core[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

nlohmann::ordered_json UpdaterSettings::to_json() const {
  // ordered_json keeps insertion order, so the output lists endpoints, pubkey, then windows.
  nlohmann::ordered_json j;
  j["endpoints"] = endpoints;
  j["pubkey"] = pubkey;
  j["windows"] = {{"installMode", install_mode}};
  return j;
}

UpdaterSettings updater_settings() {
  UpdaterSettings s;
  s.endpoints.push_back(fmt::format("https://{}/releases/latest-windows.json", build_update_host()));
  s.pubkey = std::string(build_updater_pubkey());
  s.install_mode = "passive";
  return s;
}

ApplicationConfig application_config() {
  ApplicationConfig c;
  c.product_name = "Pordavix";
  c.version = "0.1.8";
  c.identifier = "com.pordavix.desktop";

  WindowSettings w;
  w.label = std::string(kSettingsWindowLabel);
  w.page = "index.html";
  w.title = "Pordavix";
  w.width = 920;
  w.height = 740;
  w.min_width = 680;
  w.min_height = 540;
  w.create = true;
  w.visible = false;
  c.windows.push_back(std::move(w));

  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.updater = updater_settings();
  c.global_script_interfaces = true;
  return c;
}

std::expected<PackageInfo, std::string> package_info(const ApplicationConfig& config) {
  // Either failure is returned as text; the package fields are filled only once both checks pass.
  auto version = parse_semver(config.version);
  if (!version) return std::unexpected(fmt::format("invalid package version: {}", version.error()));
  if (!is_plain_url(config.dev_url))
    return std::unexpected(fmt::format("invalid development server address \"{}\"", config.dev_url));
  PackageInfo p;
  p.name = config.product_name;
  p.version = std::move(*version);
  p.authors = "Pordavix";
  p.description = "Pordavix desktop agent";
  p.package_name = "pordavix-desktop";
  return p;
}

// Rebuilds the whole configuration on each call.
std::string running_version() { return application_config().version; }

Icon render_mark(std::uint32_t size) {
  Icon icon;
  icon.width = size;
  icon.height = size;
  // Zeroed first, so size 0 yields an empty buffer and pixels outside the square stay fully
  // transparent.
  icon.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
  if (size == 0) return icon;
  // Drawn on a 36-unit square (the page's start-up mark): corner radius 10, bars 3 wide with
  // rounded ends, 3 apart, centred.
  constexpr double kUnits = 36.0;
  constexpr double kRadius = 10.0;
  constexpr double kBarWidth = 3.0;
  constexpr double kBarHeights[4] = {12.0, 22.0, 16.0, 8.0};
  // Four bars and three equal gaps span 21 units, leaving 7.5 on each side; bars start at 7.5,
  // 13.5, 19.5 and 25.5.
  constexpr double kFirstBar = (kUnits - (4 * kBarWidth + 3 * kBarWidth)) / 2.0;
  constexpr int kSamples = 4;
  // At size 32 each pixel spans 1.125 units; a 4x4 grid of samples sits at the centres of its
  // sixteen sub-cells.
  const double scale = kUnits / size;
  for (std::uint32_t py = 0; py < size; ++py) {
    for (std::uint32_t px = 0; px < size; ++px) {
      int in_square = 0;
      int in_bar = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (px + (sx + 0.5) / kSamples) * scale;
          const double y = (py + (sy + 0.5) / kSamples) * scale;
          if (!inside_rounded_rect(x, y, 0, 0, kUnits, kUnits, kRadius)) continue;
          ++in_square;
          for (int b = 0; b < 4; ++b) {
            const double x0 = kFirstBar + b * 2 * kBarWidth;
            // Each bar is centred vertically, e.g. the 22-unit bar spans 7 to 29.
            const double y0 = (kUnits - kBarHeights[b]) / 2.0;
            if (inside_rounded_rect(x, y, x0, y0, x0 + kBarWidth, y0 + kBarHeights[b], kBarWidth / 2)) {
              ++in_bar;
              break;
            }
          }
        }
      }
      // Pixels that no sample covers keep their zeroed RGBA.
      auto* p = &icon.rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      if (in_square == 0) continue;
      // Colour over the covered part only: straight (not premultiplied) alpha.
      const double white = static_cast<double>(in_bar) / in_square;
      const auto mix = [&](int teal) { return static_cast<std::uint8_t>(std::lround(teal + (255 - teal) * white)); };
      p[0] = mix(0x08);
      p[1] = mix(0x7c);
      p[2] = mix(0x70);
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * in_square / (kSamples * kSamples)));
    }
  }
  return icon;
}

Icon default_window_icon() { return render_mark(32); }

}  // namespace pordavix::desktop
