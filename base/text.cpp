/*
 * Converts and inspects UTF-8 and UTF-16 text without assuming it is well formed. decode_one is
 * the one strict decoder that validation, lossy repair, trimming and UTF-16 output build on. When
 * it rejects bytes, maximal_subpart says how many of them a single U+FFFD replaces, so lossy
 * repair and UTF-16 conversion skip the same bytes. The counting and prefix helpers look only at
 * continuation-byte patterns and so rely on valid input.
 */
#include "base/text.hpp"

#include <cstdint>

namespace pordavix::base {
namespace {

// Decodes one scalar at s[i]; returns its length, or 0 for an ill-formed sequence.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  // Reads byte k of the sequence as unsigned; callers must check k against left before calling it
  // for k above 0.
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const std::uint8_t c0 = b(0);
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  // A continuation byte has the form 10xxxxxx and must lie inside the string, so a sequence cut
  // off by the end is ill-formed rather than read past the end.
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 would only make overlong forms of ASCII, so two-byte sequences start at
  // C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    out = ((c0 & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  // E0 followed by less than A0 is overlong, and ED followed by more than 9F encodes a surrogate
  // (D800 to DFFF); both are rejected. For example E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C =
  // 0x20AC.
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c0 == 0xE0 && b(1) < 0xA0) return 0;
    if (c0 == 0xED && b(1) > 0x9F) return 0;
    out = ((c0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return 3;
  }
  // F0 followed by less than 90 is overlong, and F4 followed by more than 8F is above 0x10FFFF;
  // lead bytes F5 to FF fall through to the final return 0.
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c0 == 0xF0 && b(1) < 0x90) return 0;
    if (c0 == 0xF4 && b(1) > 0x8F) return 0;
    out = ((c0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

// The length of the longest prefix of an ill-formed sequence (the "maximal subpart"), at least 1.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  const std::uint8_t c0 = static_cast<std::uint8_t>(s[i]);
  std::size_t need = 0;
  // lo and hi bound only the first continuation byte, with the same limits decode_one applies;
  // later bytes accept 80 to BF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) need = 1;
  else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead byte plus each continuation byte that could still start a valid sequence. For
  // E0 80 the second byte is below A0, so n is 1 and each byte gets its own U+FFFD; for E2 82
  // followed by 'A', n is 2 and 'A' survives.
  std::size_t n = 1;
  for (std::size_t k = 1; k <= need && i + k < s.size(); ++k) {
    const std::uint8_t c = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (c < l || c > h) break;
    ++n;
  }
  return n;
}

// True for the code points the header calls white space; U+2000 to U+200A are covered by the range
// in the default case.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// The byte count follows from the magnitude of c alone: 0x20AC is at least 0x800 and below
// 0x10000, so it becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = decode_one(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_count_scalars(std::string_view s) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte, that is one per lead byte; on ill-formed
  // input the result counts stray lead bytes too.
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = decode_one(s, i, c);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      // Skips the maximal subpart so one replacement stands for it, and decoding resumes at the
      // first byte that could start a new sequence.
      i += maximal_subpart(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view utf8_trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    std::size_t n = decode_one(s, begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte of the last character; it must decode to
    // a length ending exactly at end, or trimming stops.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t n = decode_one(s, start, c);
    if (n == 0 || start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view s, std::size_t n_scalars) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n_scalars) {
    // Moves past one lead byte and then its continuation bytes, so "é" (C3 A9) counts as one
    // scalar of two bytes.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate counts only when a low one follows: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600, and the low unit is consumed too.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = decode_one(s, i, c);
    if (n == 0) {
      c = 0xFFFD;
      n = maximal_subpart(s, i);
    }
    i += n;
    // Code points above the BMP become a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, giving
    // D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Different lengths can never match, so the byte loop runs only on equal sizes.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace pordavix::base
