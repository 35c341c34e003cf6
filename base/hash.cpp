/*
 * Lower-case hex encoding and OpenSSL's SHA-256, on which short session ids are built, plus a
 * comparison whose timing shows only the lengths.
 */
#include "base/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace pordavix::base {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // Each byte gives two digits, high nibble first: 0xa5 gives 'a' then '5'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view text) { return hex_lower(sha256(text)); }

std::string short_session_id(std::string_view session_id) {
  // Twelve hex digits are the first six bytes of the digest.
  return sha256_hex(session_id).substr(0, 12);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only lengths show in timing; equal lengths go to
  // CRYPTO_memcmp, whose time does not depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pordavix::base
