#pragma once
// The updater's signature fixtures (tests/desktop/data/updater, made with Debian's minisign by
// make-fixtures.sh): files read as bytes, and base64 as the manifest and the settings carry it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include <sodium.h>

namespace pordavix::desktop::upd_test {

inline std::filesystem::path source_dir() {
  const char* source = std::getenv("PORDAVIX_SOURCE_DIR");
  return source ? source : ".";
}

inline std::filesystem::path fixture_dir() { return source_dir() / "tests" / "desktop" / "data" / "updater"; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string fixture(const std::string& name) { return read_file(fixture_dir() / name); }

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace pordavix::desktop::upd_test
