/*
 * Encodes bytes to standard base64 with '=' padding and decodes it back. Encoding packs three
 * bytes into a 24-bit value and emits four 6-bit indices, padding where bytes are missing.
 * Decoding strips trailing '=' and feeds 6-bit values into an accumulator, emitting a byte
 * whenever at least 8 bits are held.
 */
#pragma once
// Standard base64 for the shell and configuration tests (encode and decode, with padding).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pordavix::desktop::test_support {

inline std::string base64_encode(const std::uint8_t* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t b0 = data[i];
    const std::uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
    // Example "Ma" (n=2): v=0x4D6100 gives indices 19, 22, 4 ("TWE") and then '='.
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

inline std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Only the low `bits` bits still matter; the uint8 cast keeps 8 of them. For "TWE", 1238>>4
    // gives 77, then 79236>>2 gives 97 after truncation.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Leftover bits fewer than 8 are dropped, and empty text gives an empty vector rather than
  // nullopt.
  return out;
}

}  // namespace pordavix::desktop::test_support
