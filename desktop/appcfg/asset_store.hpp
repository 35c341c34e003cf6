#pragma once
// The web page stored in the executable. The build packs a folder (the page's build output)
// into a generated table: each file under its URL path ("/index.html"), brotli-compressed,
// plus the SHA-256 hashes of its scripts in content-security-policy form. The store serves
// the files decompressed on every request, without a cache.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pordavix::desktop {

struct AssetEntry {
  std::string_view key;        // URL path, beginning with "/"
  const unsigned char* data;   // brotli-compressed bytes
  std::size_t size;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'"
};

// The table packed from the page's build output (generated at build time).
[[nodiscard]] const AssetTable& embedded_assets();

class AssetStore {
 public:
  explicit AssetStore(const AssetTable& table);

  // The decompressed bytes of the file under this key; nothing for a key that is not stored
  // (keys are compared exactly, letter case included) or whose data cannot be decompressed.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const;
  // Every key, in ascending byte order.
  [[nodiscard]] std::vector<std::string_view> list() const;
  // Script hashes to allow for `page`: all of `script_hashes()`, as no page has inline scripts.
  [[nodiscard]] std::vector<std::string> script_hashes_for(std::string_view page) const;
  [[nodiscard]] std::span<const std::string_view> script_hashes() const { return table_->script_hashes; }

 private:
  [[nodiscard]] const AssetEntry* find(std::string_view key) const;
  const AssetTable* table_;
  std::vector<const AssetEntry*> sorted_;
};

// Decompresses a brotli stream; nothing when it is malformed or larger than the limit.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> data,
                                                                        std::size_t limit = 64u << 20);

}  // namespace pordavix::desktop
