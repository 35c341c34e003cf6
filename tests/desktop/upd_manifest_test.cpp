// The release manifest as the update endpoint serves it, and the order of versions.
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/updater/manifest.hpp"

namespace pordavix::desktop::upd_test {
namespace {

using namespace updater;

// Parses both texts and compares them. A text that does not parse is reported as a test failure
// naming both.
std::strong_ordering order(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  EXPECT_TRUE(va && vb) << a << " / " << b;
  return compare_versions(*va, *vb);
}

// Build metadata takes part in the order. Numeric identifiers compare as numbers (beta.2 <
// beta.11, +2 < +10), a numeric one sorts below text (+10 < +build), a pre-release sorts below its
// release, and the largest 64-bit value still parses as a major version.
TEST(UpdVersionOrder, SemanticOrderWithBuildMetadataTakingPart) {
  // Each version is less than the next.
  const char* ascending[] = {
      "0.1.7",         "0.1.8-alpha",   "0.1.8-alpha.1", "0.1.8-alpha.beta", "0.1.8-beta",    "0.1.8-beta.2",
      "0.1.8-beta.11", "0.1.8-rc.1",    "0.1.8",         "0.1.8+1",          "0.1.8+2",       "0.1.8+2.1",
      "0.1.8+10",      "0.1.8+build",   "0.1.9",         "0.2.0",            "0.10.0",        "1.0.0",
      "10.0.0",        "18446744073709551615.0.0",
  };
  // Each adjacent pair is checked both ways, so a swapped comparison would fail too.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_EQ(order(ascending[i], ascending[i + 1]), std::strong_ordering::less);
    EXPECT_EQ(order(ascending[i + 1], ascending[i]), std::strong_ordering::greater);
  }
  // A leading "v" is dropped before comparing.
  EXPECT_EQ(order("0.1.8", "v0.1.8"), std::strong_ordering::equal);
  EXPECT_EQ(order("0.1.8+01", "0.1.8+01"), std::strong_ordering::equal);
  // A leading zero in build metadata is allowed, and "01" is not equal to "1", so these
  // identifiers do not compare as equal numbers.
  EXPECT_NE(order("0.1.8+01", "0.1.8+1"), std::strong_ordering::equal);
}

TEST(UpdVersionOrder, RefusesWhatIsNotASemanticVersion) {
  // Rejected: missing or extra parts, leading zeros in numbers or numeric pre-release identifiers,
  // empty identifiers, blanks at either end, a doubled "v", and 18446744073709551616, one more
  // than the largest 64-bit value.
  for (const char* bad : {"", "v", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
                          "1.2.x", " 1.2.3", "1.2.3 ", "vv1.2.3", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad).has_value());
  }
}

struct ManifestCase {
  const char* name;
  const char* body;
  const char* expected;  // the error, or "" when the release is read
};

// Each body is read, then resolved for kPlatformTarget with no installer kind. The first error
// found is the one compared, and "" means both steps succeeded. The type of `platforms` is checked
// while reading, before any missing url. An entry that is not an object reads as one with no url,
// `name` stands in for a missing `version`, and null fields count as absent.
TEST(UpdManifest, EachUnreadableOrIncompleteManifestHasItsText) {
  const ManifestCase cases[] = {
      {"not JSON", "<html>", "the updater response is not valid JSON (at byte 1)"},
      {"a number out of range", R"({"version":"1.0.0","size":1e999})",
       "the updater response is not valid JSON (a number out of range)"},
      {"not an object", R"(["1.0.0"])", "the updater response is not a JSON object"},
      {"no version", R"({"notes":"n","url":"https://x/a.exe","signature":"s"})",
       "the `version` field was not set on the updater response"},
      {"version not text", R"({"version":2,"url":"u","signature":"s"})",
       "the `version` field of the updater response must be a string"},
      {"version not semantic", R"({"version":"1.0","url":"u","signature":"s"})",
       "the version `1.0` of the updater response is not a semantic version: \"1.0\" is not major.minor.patch"},
      {"notes not text", R"({"version":"1.0.0","notes":["a"],"url":"u","signature":"s"})",
       "the `notes` field of the updater response must be a string"},
      {"pub_date not a date", R"({"version":"1.0.0","pub_date":"yesterday","url":"u","signature":"s"})",
       "the `pub_date` field of the updater response is not an RFC 3339 date and time"},
      {"platforms not an object", R"({"version":"1.0.0","platforms":[]})",
       "the `platforms` field of the updater response must be an object"},
      {"flat without url", R"({"version":"1.0.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {"flat without signature", R"({"version":"1.0.0","url":"u"})",
       "the `signature` field was not set on the updater response"},
      {"platform missing", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
       "the platform `windows-x86_64` was not found in the response `platforms` object"},
      {"entry without url", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"signature":"s"}}})",
       "the `url` field was not set on the updater response"},
      {"entry without signature", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u"}}})",
       "the `signature` field was not set on the updater response"},
      {"entry not an object", R"({"version":"1.0.0","platforms":{"windows-x86_64":"u"}})",
       "the `url` field was not set on the updater response"},
      {"url not text", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":1,"signature":"s"}}})",
       "the `url` field of the updater response must be a string"},
      {"flat manifest", R"({"version":"1.0.0","url":"u","signature":"s"})", ""},
      {"name in place of version", R"({"name":"v1.0.0","url":"u","signature":"s"})", ""},
      {"null fields count as absent", R"({"version":"1.0.0","notes":null,"pub_date":null,"platforms":null,"url":"u","signature":"s"})",
       ""},
      {"other keys ignored", R"({"version":"1.0.0","url":"u","signature":"s","extra":{"a":[1]}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = read_manifest(c.body);
    std::string error = manifest ? "" : manifest.error();
    if (manifest) {
      // std::nullopt asks for no installer kind, so only the plain platform key is tried.
      auto release = select_platform(*manifest, kPlatformTarget, std::nullopt);
      if (!release) error = release.error();
    }
    EXPECT_EQ(error, c.expected);
  }
}

// `name` is ignored when `version` is present. pub_date is kept as the text it was, fraction and
// offset included.
TEST(UpdManifest, ReadsEveryFieldOfAFullManifest) {
  auto m = read_manifest(R"({
    "version": "0.2.0-beta.1+7", "name": "ignored", "notes": "Faster pairing", "pub_date": "2024-05-01T12:30:00.5+02:00",
    "platforms": {
      "windows-x86_64": {"url": "https://dl.example.invalid/p.exe", "signature": "c2ln"},
      "windows-x86_64-msi": {"url": "https://dl.example.invalid/p.msi", "signature": "bXNp"}
    }})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version.to_string(), "0.2.0-beta.1+7");
  EXPECT_EQ(m->notes, "Faster pairing");
  EXPECT_EQ(m->pub_date, "2024-05-01T12:30:00.5+02:00");
  auto plain = select_platform(*m, kPlatformTarget, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url, "https://dl.example.invalid/p.exe");
  EXPECT_EQ(plain->signature, "c2ln");
  // An installer kind prefers its own entry and falls back to the platform's.
  auto msi = select_platform(*m, kPlatformTarget, std::string("msi"));
  ASSERT_TRUE(msi);
  EXPECT_EQ(msi->url, "https://dl.example.invalid/p.msi");
  auto nsis = select_platform(*m, kPlatformTarget, std::string("nsis"));
  ASSERT_TRUE(nsis);
  EXPECT_EQ(nsis->url, "https://dl.example.invalid/p.exe");
  auto other = select_platform(*m, "windows-aarch64", std::string("nsis"));
  ASSERT_FALSE(other);
  // When neither key exists, the error lists every key tried, the kind-specific one first.
  EXPECT_EQ(other.error(),
            "None of the fallback platforms `windows-aarch64-nsis, windows-aarch64` were found in the response "
            "`platforms` object");
}

}  // namespace
}  // namespace pordavix::desktop::upd_test
