#pragma once
// The release manifest that the update endpoint serves, and the order of versions that decides
// whether it offers an update.
//
// Manifest keys: "version" (or "name"), "notes", "pub_date", and either "platforms" (one entry
// per platform key, each with "url" and "signature") or a flat "url" and "signature" for a
// manifest of one platform. Other keys are ignored; a null value counts as absent.
#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/appcfg/app_config.hpp"

namespace pordavix::desktop::updater {

// The platform key of this system: operating system and processor.
inline constexpr std::string_view kPlatformTarget = "windows-x86_64";

// Semantic-version order with the build metadata taking part: major, minor and patch as
// numbers, then the pre-release part (a version without one is greater), then the build part
// (a version without one is less; identifiers compared one by one, numbers by value and before
// words, words by their bytes, a longer list greater when the shorter is its prefix).
[[nodiscard]] std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// A version text as a manifest or the configuration gives it; a leading "v" is allowed.
[[nodiscard]] std::expected<SemVer, std::string> parse_version(std::string_view text);

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The "platforms" object when present, else nothing (then the flat fields apply).
  std::optional<nlohmann::json> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads the body of the manifest. The error says what is wrong with it.
[[nodiscard]] std::expected<ReleaseManifest, std::string> read_manifest(std::string_view body);

struct PlatformRelease {
  std::string url;
  std::string signature;
};

// The installer of this platform: the entry `target` followed by "-" and the installer kind,
// then the entry `target` alone, when an installer kind is given; only `target` otherwise. A
// manifest without "platforms" gives its flat fields.
[[nodiscard]] std::expected<PlatformRelease, std::string> select_platform(
    const ReleaseManifest& manifest, std::string_view target, const std::optional<std::string>& installer_kind);

}  // namespace pordavix::desktop::updater
