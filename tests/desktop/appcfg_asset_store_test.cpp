// link: pordavix_test_fixture_assets pordavix_desktop_assets pordavix_desktop_appcfg
// The stored page: lookups by exact key, the script hashes computed when the folder was packed,
// and data that does not decompress.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/hash.hpp"
#include "desktop/appcfg/asset_store.hpp"
#include "support/shell_base64.hpp"

namespace pordavix::desktop {
// The packed table of the test fixture folder; the tests below read its entries through AssetStore
// and also directly, as raw compressed bytes.
const AssetTable& test_fixture_assets();
}

using namespace pordavix::desktop;

namespace {

// Copies the bytes one to one into a string, so a decompressed asset can be compared with text or
// hashed as text.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Builds a Content-Security-Policy script hash: the SHA-256 digest, base64-encoded, inside
// 'sha256-…'. A 32-byte digest gives 44 base64 characters, so the result is 8 + 44 + 1 = 53
// characters long, which is the length checked below.
std::string csp_hash_of(const std::vector<std::uint8_t>& bytes) {
  const auto digest = pordavix::base::sha256(text_of(bytes));
  return "'sha256-" + test_support::base64_encode(digest.data(), digest.size()) + "'";
}

}  // namespace

TEST(AppcfgAssetStore, LooksKeysUpExactly) {
  const AssetStore store(test_fixture_assets());
  struct Case {
    const char* key;
    bool found;
  };
  // Only the exact stored spelling is found. A different letter case, a missing leading slash, a
  // trailing slash, the bare root and the empty key all miss.
  for (const auto& c : {Case{"/index.html", true}, Case{"/assets/app.js", true}, Case{"/assets/style.css", true},
                        Case{"/data/Notes.txt", true}, Case{"/data/notes.txt", false}, Case{"/INDEX.html", false},
                        Case{"/Index.html", false}, Case{"index.html", false}, Case{"/index.html/", false},
                        Case{"/", false}, Case{"", false}, Case{"/assets/missing.js", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store.get(c.key).has_value(), c.found);
    // get and contains must agree on every key.
    EXPECT_EQ(store.contains(c.key), c.found);
  }
  EXPECT_EQ(text_of(*store.get("/data/Notes.txt")), "Letter case matters in keys.\n");
  // The keys are listed in byte order, so "/assets/…" comes before "/data/…" and "/index.html"
  // comes last.
  EXPECT_EQ(store.list(), (std::vector<std::string_view>{"/assets/app.js", "/assets/style.css", "/data/Notes.txt",
                                                         "/index.html"}));
}

TEST(AppcfgAssetStore, ScriptHashIsTheHashOfTheServedScript) {
  const AssetStore store(test_fixture_assets());
  ASSERT_EQ(store.script_hashes().size(), 1u);
  const std::string hash(store.script_hashes()[0]);
  EXPECT_EQ(hash.size(), 53u);
  // The hash stored at packing time must equal one computed now from the decompressed script that
  // get serves.
  EXPECT_EQ(hash, csp_hash_of(*store.get("/assets/app.js")));
  // The page's own hash list holds that same single hash.
  EXPECT_EQ(store.script_hashes_for("/index.html"), std::vector<std::string>{hash});
}

TEST(AppcfgAssetStore, EmbeddedPageHasItsPageAndOneScriptBundle) {
  const AssetStore store(embedded_assets());
  ASSERT_TRUE(store.get("/index.html"));
  std::vector<std::string_view> scripts;
  // Every key of the embedded table starts with a slash, and exactly one of the keys names a .js
  // bundle.
  for (auto key : store.list()) {
    EXPECT_TRUE(key.starts_with("/")) << key;
    if (key.ends_with(".js")) scripts.push_back(key);
  }
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].starts_with("/assets/index-")) << scripts[0];
  ASSERT_EQ(store.script_hashes().size(), 1u);
  EXPECT_EQ(std::string(store.script_hashes()[0]), csp_hash_of(*store.get(scripts[0])));
  const auto page = text_of(*store.get("/index.html"));
  // The page loads its bundle as a module script.
  EXPECT_NE(page.find("type=\"module\""), std::string::npos);
}

TEST(AppcfgAssetStore, DataThatDoesNotDecompressIsNoAsset) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  static const unsigned char empty_stream[] = {0x3b};  // a valid brotli stream of no bytes
  // Two hand-made entries. The table's second member is left empty, so the store has no script
  // hashes.
  static const AssetEntry entries[] = {{"/bad.txt", garbage, sizeof garbage}, {"/empty.txt", empty_stream, 1}};
  static const AssetTable table{entries, {}};
  const AssetStore store(table);
  // Data that fails to decompress is reported as no asset, not as empty bytes.
  EXPECT_FALSE(store.get("/bad.txt"));
  ASSERT_TRUE(store.get("/empty.txt"));
  EXPECT_TRUE(store.get("/empty.txt")->empty());
  EXPECT_TRUE(store.script_hashes().empty());
}

TEST(AppcfgAssetStore, DecompressionRefusesTrailingBytesAndOversizedOutput) {
  // The stored bytes of a real entry, followed by a stray byte.
  const auto& fixture = test_fixture_assets();
  const auto it = std::find_if(fixture.entries.begin(), fixture.entries.end(),
                               [](const AssetEntry& e) { return e.key == "/index.html"; });
  ASSERT_NE(it, fixture.entries.end());
  std::vector<unsigned char> data(it->data, it->data + it->size);
  // The unchanged stored bytes decompress. With an output cap of 10 bytes they are refused,
  // because the page decompresses to more than that.
  ASSERT_TRUE(brotli_decompress(data));
  EXPECT_FALSE(brotli_decompress(data, 10));
  data.push_back(0);
  // One extra byte after a complete stream makes the whole input fail.
  EXPECT_FALSE(brotli_decompress(data));
}
