/*
 * Draws random bytes from OpenSSL's generator and shapes them into version-4 UUIDs and hex tokens;
 * random_below instead draws from a per-thread SplitMix64 state seeded once from those bytes.
 */
#include "base/ids.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/hash.hpp"

namespace pordavix::base {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fputs("pordavix: the system's random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string uuid_v4() {
  auto b = random_bytes(16);
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, the UUID
  // variant mark; all other bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

std::string random_hex_token(std::size_t n_bytes) { return hex_lower(random_bytes(n_bytes)); }

namespace {

// SplitMix64: small, fast and well distributed; seeded once per thread.
std::uint64_t next_fair_random() {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    for (auto x : random_bytes(8)) seed = (seed << 8) | x;
    return seed;
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t random_below(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling keeps the result uniform.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    const std::uint64_t v = next_fair_random();
    if (v < limit) return v % bound;
  }
}

}  // namespace pordavix::base
