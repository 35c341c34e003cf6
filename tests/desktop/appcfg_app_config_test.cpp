// link: pordavix_desktop
// The constant application configuration: the window, the package information and its version,
// the default window icon, the updater's settings and the assembled context.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/appcfg/app_context.hpp"
#include "desktop/src/updater/minisign.hpp"

using namespace pordavix::desktop;

// The single window is created but hidden and not centred, and it has no maximum size or fixed
// position.
TEST(AppcfgConfig, DescribesTheHiddenSettingsWindow) {
  const auto c = application_config();
  EXPECT_EQ(c.product_name, "Pordavix");
  EXPECT_EQ(c.version, "0.1.8");
  EXPECT_EQ(c.identifier, "com.pordavix.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "settings");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Pordavix");
  EXPECT_EQ(w.width, 920);
  EXPECT_EQ(w.height, 740);
  EXPECT_EQ(w.min_width, 680);
  EXPECT_EQ(w.min_height, 540);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.use_https_scheme || w.incognito);
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_TRUE(c.global_script_interfaces);
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
  // The embedded updater block must equal what updater_settings returns on its own.
  EXPECT_EQ(c.updater, updater_settings());
}

TEST(AppcfgConfig, PackageVersionParsesAsSemanticVersion) {
  const auto p = package_info(application_config());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "Pordavix");
  EXPECT_EQ(p->version.major, 0u);
  EXPECT_EQ(p->version.minor, 1u);
  EXPECT_EQ(p->version.patch, 8u);
  EXPECT_TRUE(p->version.pre.empty());
  EXPECT_TRUE(p->version.build.empty());
  EXPECT_EQ(p->version.to_string(), "0.1.8");
  // running_version must report the same version as the package information.
  EXPECT_EQ(running_version(), "0.1.8");
  EXPECT_EQ(p->authors, "Pordavix");
  EXPECT_EQ(p->description, "Pordavix desktop agent");
  EXPECT_EQ(p->package_name, "pordavix-desktop");
}

// Accepted strings must round-trip exactly through to_string. Leading zeros in numeric parts,
// empty identifiers, a "v" prefix, surrounding spaces, underscores and a major version one above
// the uint64 maximum are all rejected.
TEST(AppcfgSemVer, ParsesTheGrammarStrictly) {
  for (const char* ok : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                         "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-x-y-z.--",
                         "18446744073709551615.0.0"}) {
    SCOPED_TRACE(ok);
    const auto v = parse_semver(ok);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->to_string(), ok);
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
                          "1.2.3-a..b", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.-3", "1.2.3-a_b", "18446744073709551616.0.0",
                          "a.b.c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad));
  }
}

TEST(AppcfgSemVer, OrdersByPrecedence) {
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.1.0",         "2.0.0",            "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1]));
  }
  // Build metadata is ignored for equality.
  EXPECT_EQ(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b"));
}

TEST(AppcfgIcon, IsTheMarkAt32By32) {
  const auto icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 RGBA bytes gives 4096 bytes, stored row by row, so px returns the address
  // of pixel (x, y).
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  // Rounded corners are transparent.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{0, 31}, std::pair{31, 31}}) EXPECT_EQ(px(x, y)[3], 0);
  // The square is opaque teal away from the bars.
  const auto* teal = px(2, 16);
  EXPECT_EQ(teal[3], 255);
  EXPECT_EQ(teal[0], 0x08);
  EXPECT_EQ(teal[1], 0x7c);
  EXPECT_EQ(teal[2], 0x70);
  // Four white bars of different heights: count the white pixels of each column band.
  int columns_with_white = 0;
  std::vector<int> heights;
  int previous = 0;
  for (int x = 0; x < 32; ++x) {
    int white = 0;
    for (int y = 0; y < 32; ++y) white += px(x, y)[0] == 255 && px(x, y)[1] == 255 && px(x, y)[2] == 255;
    if (white > 0 && previous == 0) heights.push_back(white);
    if (white > 0) ++columns_with_white;
    previous = white;
  }
  ASSERT_EQ(heights.size(), 4u);
  EXPECT_EQ(std::set<int>(heights.begin(), heights.end()).size(), 4u);
}

TEST(AppcfgUpdaterSettings, NameTheReleaseManifestTheKeyAndThePassiveInstall) {
  const auto s = updater_settings();
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_TRUE(s.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(s.endpoints[0].ends_with("/releases/latest-windows.json"));
  EXPECT_EQ(s.install_mode, "passive");
  // ordered_json keeps insertion order, so the dump also checks the key order: endpoints, pubkey,
  // then windows.installMode.
  EXPECT_EQ(s.to_json().dump(), nlohmann::ordered_json({{"endpoints", s.endpoints},
                                                       {"pubkey", s.pubkey},
                                                       {"windows", {{"installMode", "passive"}}}})
                                   .dump());
}

// Whatever key a build names (a packager's own, from any minisign version), the updater must be
// able to read it.
TEST(AppcfgUpdaterSettings, TheBuiltInKeyIsAMinisignPublicKeyTheUpdaterReads) {
  // The public key is stored as base64 of a minisign key file, so it must both decode and parse
  // for updates to be verifiable.
  const auto file = updater::decode_base64(updater_settings().pubkey);
  ASSERT_TRUE(file) << file.error();
  const auto key = updater::read_public_key(*file);
  EXPECT_TRUE(key) << key.error();
}

TEST(AppcfgContext, AssemblesConfigurationPackageIconAssetsScriptsAndPermissions) {
  // The context is built from the embedded assets. On failure, the error string is printed with
  // the assertion.
  auto ctx = app_context(AssetStore(embedded_assets()));
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->package.version.to_string(), "0.1.8");
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  EXPECT_TRUE(ctx->assets.contains("/index.html"));
  EXPECT_EQ(ctx->global_scripts.size(), 6u);
  EXPECT_EQ(ctx->permissions.operations.size(), 99u);
}
