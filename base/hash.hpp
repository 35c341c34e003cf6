#pragma once
// Hex and SHA-256 helpers used for token hashes and for the short session ids in logs.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pordavix::base {

// Hex encoding, lower-case, high nibble before low nibble (0x0f -> "0f").
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex_lower(std::string_view bytes);

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view text);
// The first 12 hexadecimal digits of the SHA-256 of a session id: how sessions appear in logs.
[[nodiscard]] std::string short_session_id(std::string_view session_id);

// Compares two texts in time that depends only on their lengths.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace pordavix::base
