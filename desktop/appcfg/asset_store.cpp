/*
 * Serves the generated asset table by key. The store keeps the table's address and a vector of
 * pointers to its entries sorted by key, so lookups are binary searches. get decompresses the
 * found entry's brotli bytes on each call, with the default size limit.
 */
#include "desktop/appcfg/asset_store.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

#include "base/scoped_handle.hpp"

namespace pordavix::desktop {

// Decodes into a 16 KiB buffer and appends each chunk. A result is returned only when the stream
// ends cleanly, all input is used and the output stayed within the limit.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> data, std::size_t limit) {
  const std::unique_ptr<BrotliDecoderState, base::ReleaseWith<BrotliDecoderDestroyInstance>> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::uint8_t chunk[16384];
  std::optional<std::vector<std::uint8_t>> result;
  for (;;) {
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = sizeof chunk - avail_out;
    // Checked before appending, so an over-limit stream is refused without the vector ever holding
    // more than limit bytes.
    if (out.size() + produced > limit) break;
    out.insert(out.end(), chunk, chunk + produced);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in == 0) result = std::move(out);  // trailing bytes: not one clean stream
      break;
    }
    // The chunk filled up: loop again with an empty one.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    break;  // error, or input ended before the stream did
  }
  return result;
}

// Only the table's address is kept, so the table must outlive the store.
AssetStore::AssetStore(const AssetTable& table) : table_(&table) {
  sorted_.reserve(table.entries.size());
  for (const auto& e : table.entries) sorted_.push_back(&e);
  std::sort(sorted_.begin(), sorted_.end(), [](const AssetEntry* a, const AssetEntry* b) { return a->key < b->key; });
}

const AssetEntry* AssetStore::find(std::string_view key) const {
  const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                   [](const AssetEntry* e, std::string_view k) { return e->key < k; });
  // lower_bound yields the first key not below the one asked for; anything but an exact match
  // means absent.
  if (it == sorted_.end() || (*it)->key != key) return nullptr;
  return *it;
}

bool AssetStore::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::vector<std::uint8_t>> AssetStore::get(std::string_view key) const {
  const auto* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decompress(std::span<const unsigned char>(e->data, e->size));
}

std::vector<std::string_view> AssetStore::list() const {
  std::vector<std::string_view> keys;
  keys.reserve(sorted_.size());
  for (const auto* e : sorted_) keys.push_back(e->key);
  return keys;
}

// The page argument is unused: every page gets a copy of the whole list.
std::vector<std::string> AssetStore::script_hashes_for(std::string_view) const {
  return {table_->script_hashes.begin(), table_->script_hashes.end()};
}

}  // namespace pordavix::desktop
