#pragma once
// UTF-8 and UTF-16 helpers. Texts from players and phones are outside input: nothing here
// trusts them to be well formed.
#include <cstddef>
#include <string>
#include <string_view>

namespace pordavix::base {

[[nodiscard]] bool utf8_valid(std::string_view s);
// Number of Unicode scalar values in valid UTF-8.
[[nodiscard]] std::size_t utf8_count_scalars(std::string_view s);
// Valid UTF-8 with each ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);
// Removes leading and trailing Unicode white space (the White_Space property) from valid UTF-8.
[[nodiscard]] std::string_view utf8_trim(std::string_view s);
// The first n scalar values of valid UTF-8.
[[nodiscard]] std::string_view utf8_prefix(std::string_view s, std::size_t n_scalars);
// UTF-16 (possibly ill-formed) to UTF-8; each unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view s);
// UTF-8 to UTF-16; input is assumed valid (ill-formed bytes become U+FFFD).
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view s);
// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

// ASCII case: only A-Z change; every other byte (UTF-8 sequences included) is kept as it is,
// whatever the process's locale.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] std::string ascii_lowercase(std::string_view s);
[[nodiscard]] bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace pordavix::base
