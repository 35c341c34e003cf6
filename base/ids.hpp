#pragma once
// Identifiers and secrets from the operating system's cryptographic generator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pordavix::base {

// n random bytes; aborts only if the generator itself is broken, which nothing can recover from.
[[nodiscard]] std::vector<std::uint8_t> random_bytes(std::size_t n);
// A random UUID of version 4 as 36 lower-case characters.
[[nodiscard]] std::string uuid_v4();
// n random bytes as 2n lower-case hexadecimal characters (pairing tokens use 32 bytes).
[[nodiscard]] std::string random_hex_token(std::size_t n_bytes);
// A uniformly random number in [0, bound), for fair choices such as which source a select loop
// polls first; not for secrets. It runs on every pass of those loops, so it draws from a
// per-thread generator seeded from the cryptographic one rather than from the latter itself.
[[nodiscard]] std::uint64_t random_below(std::uint64_t bound);

}  // namespace pordavix::base
