/*
 * Parses the updater's JSON release manifest and picks the download for one platform.
 * read_manifest checks each field's type, takes the version from "version" or else "name", checks
 * pub_date's shape, and keeps "platforms" as raw JSON. select_platform then finds an entry,
 * preferring a target-plus-installer-kind key, and needs both a url and a signature.
 * compare_versions extends the SemVer ordering by also ranking build metadata.
 */
#include "desktop/src/updater/manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pordavix::desktop::updater {
namespace {

using json = nlohmann::json;

bool is_number_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers sort before alphanumeric ones. Numbers compare by value, shorter stripped
// length first, so "9" < "10"; equal values such as "007" and "7" fall to the text comparison,
// giving "007" < "7".
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  const bool an = is_number_text(a);
  const bool bn = is_number_text(b);
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  if (an) {
    // For an all-zero identifier find_first_not_of gives npos, which is capped at the size, so "0"
    // and "000" both have an empty value and tie.
    auto av = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    auto bv = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (av.size() != bv.size()) return av.size() <=> bv.size();
    if (auto c = av.compare(bv) <=> 0; c != 0) return c;
  }
  // This final text comparison makes only identical identifiers compare equal.
  return a.compare(b) <=> 0;
}

// Reads `count` digits at `pos` as a number within [min, max]. It fails when the text is too short
// or a character is not a digit; fields are at most four digits, so `v` cannot overflow.
bool digits_at(std::string_view s, std::size_t pos, std::size_t count, int max, int min = 0) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= min && v <= max;
}

// "2024-05-01T12:30:00Z", with optional fractional seconds and a numeric offset.
bool is_rfc3339(std::string_view s) {
  // The size check covers the shortest accepted form: 19 characters of date and time plus "Z".
  // Indexing up to position 19 below is therefore in range.
  if (!digits_at(s, 0, 4, 9999) || s.size() < 20 || s[4] != '-' || !digits_at(s, 5, 2, 12, 1) || s[7] != '-' ||
      !digits_at(s, 8, 2, 31, 1))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  // Seconds may be 60, which RFC 3339 allows for a leap second.
  if (!digits_at(s, 11, 2, 23) || s[13] != ':' || !digits_at(s, 14, 2, 59) || s[16] != ':' || !digits_at(s, 17, 2, 60))
    return false;
  std::size_t pos = 19;
  // Fractional seconds need at least one digit after the point.
  if (s[pos] == '.') {
    const auto start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  // The rest must be exactly "Z", "z" or a ±hh:mm offset; e.g. "+05:30" passes and "+0530" fails.
  const auto zone = s.substr(pos);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2, 23) && zone[3] == ':' &&
         digits_at(zone, 4, 2, 59);
}

// A field that is absent or null gives nothing; one of another type is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(fmt::format("the `{}` field of the updater response must be a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<PlatformRelease, std::string> release_of(const std::optional<std::string>& url,
                                                       const std::optional<std::string>& signature) {
  if (!url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
  if (!signature) return std::unexpected(std::string("the `signature` field was not set on the updater response"));
  return PlatformRelease{*url, *signature};
}

std::expected<PlatformRelease, std::string> entry_release(const json& entry) {
  // A non-object entry is reported as a missing url, since that is the first thing release_of
  // checks.
  if (!entry.is_object()) return release_of(std::nullopt, std::nullopt);
  auto url = optional_text(entry, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = optional_text(entry, "signature");
  if (!signature) return std::unexpected(signature.error());
  return release_of(*url, *signature);
}

}  // namespace

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  // Build identifiers are compared only when a <=> b reports a tie.
  if (auto c = a <=> b; c != 0) return c;
  const auto n = std::min(a.build.size(), b.build.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_build_identifier(a.build[i], b.build[i]); c != 0) return c;
  }
  // When one build list is a prefix of the other, the longer one is greater.
  return a.build.size() <=> b.build.size();
}

std::expected<SemVer, std::string> parse_version(std::string_view text) {
  // One leading 'v' is dropped, so "v1.2.3" parses like "1.2.3".
  if (text.starts_with('v')) text.remove_prefix(1);
  return parse_semver(text);
}

std::expected<ReleaseManifest, std::string> read_manifest(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("the updater response is not valid JSON (at byte {})", e.byte));
  } catch (const json::out_of_range&) {
    // A number too large for a double (1e999) is refused by the reader with this error.
    return std::unexpected(std::string("the updater response is not valid JSON (a number out of range)"));
  }
  // An array or scalar at the top level is refused before any field is looked up.
  if (!doc.is_object()) return std::unexpected(std::string("the updater response is not a JSON object"));

  ReleaseManifest m;
  auto version = optional_text(doc, "version");
  if (!version) return std::unexpected(version.error());
  // An absent or null "version" falls back to "name"; a "version" of another type is an error at
  // once, without trying "name".
  if (!*version) {
    version = optional_text(doc, "name");
    if (!version) return std::unexpected(version.error());
  }
  if (!*version) return std::unexpected(std::string("the `version` field was not set on the updater response"));
  auto parsed = parse_version(**version);
  if (!parsed)
    return std::unexpected(
        fmt::format("the version `{}` of the updater response is not a semantic version: {}", **version, parsed.error()));
  m.version = std::move(*parsed);

  auto notes = optional_text(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);
  auto pub_date = optional_text(doc, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  // pub_date is optional, but when present it must pass is_rfc3339.
  if (*pub_date && !is_rfc3339(**pub_date))
    return std::unexpected(std::string("the `pub_date` field of the updater response is not an RFC 3339 date and time"));
  m.pub_date = std::move(*pub_date);

  // An absent or null "platforms" is allowed; anything other than an object is refused. The object
  // is stored unchecked, and its entries are checked only in select_platform.
  if (const auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected(std::string("the `platforms` field of the updater response must be an object"));
    m.platforms = std::move(*it);
  }
  auto url = optional_text(doc, "url");
  if (!url) return std::unexpected(url.error());
  m.url = std::move(*url);
  auto signature = optional_text(doc, "signature");
  if (!signature) return std::unexpected(signature.error());
  m.signature = std::move(*signature);
  return m;
}

std::expected<PlatformRelease, std::string> select_platform(const ReleaseManifest& manifest, std::string_view target,
                                                            const std::optional<std::string>& installer_kind) {
  // Without a platforms object, the top-level url and signature form the release.
  if (!manifest.platforms) return release_of(manifest.url, manifest.signature);
  const auto& platforms = *manifest.platforms;
  // Without an installer kind, only the exact target key is tried.
  if (!installer_kind) {
    const auto it = platforms.find(target);
    if (it == platforms.end())
      return std::unexpected(fmt::format("the platform `{}` was not found in the response `platforms` object", target));
    return entry_release(*it);
  }
  // With target "t" and kind "msi", "t-msi" is tried before "t".
  const std::string keys[] = {fmt::format("{}-{}", target, *installer_kind), std::string(target)};
  for (const auto& key : keys) {
    // The first key present wins even when its entry lacks a url or signature; the plain target is
    // then not tried.
    if (const auto it = platforms.find(key); it != platforms.end()) return entry_release(*it);
  }
  return std::unexpected(fmt::format("None of the fallback platforms `{}, {}` were found in the response `platforms` object",
                                     keys[0], keys[1]));
}

}  // namespace pordavix::desktop::updater
