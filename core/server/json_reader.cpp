/*
 * Implements a hand-driven JSON pull reader plus the text helpers used when a phone's message has
 * to be described in an error. The reader keeps a byte cursor index_ into text_ and a depth budget
 * remaining_depth_, and callers walk a document token by token: enter, has_next_element and
 * end_array for arrays; enter, next_key, parse_colon and end_object for objects; parse_string
 * after the opening quote has been eaten; parse_number; and end after the top value. skip_value
 * walks and discards any value with the same checks. Every failure becomes a JsonReadError whose
 * fixed description comes from json_syntax_text and whose line and column are derived from a byte
 * offset.
 */
#include "core/server/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace pordavix::core {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 rather than failing, so decode_hex_escape can still step over all four digits before
// it reports a bad escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that phone texts shown in error descriptions carry as \u{..} escapes: controls,
// format and separator characters, private use, and combining marks (which would otherwise
// attach to the quotation mark before them).
bool escape_in_description(char32_t c) {
  // Everything below 0x20 and everything in 0x7F..0x9F is escaped, and the rest below 0xA0
  // (printable ASCII) is shown as is without touching the lookups below.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0xA0) return false;
  switch (c) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default: break;
  }
  const struct {
    char32_t lo, hi;
  } ranges[] = {
      {0x300, 0x36F},     {0x600, 0x605},     {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
      {0x2000, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x20D0, 0x20FF},
      {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFFF9, 0xFFFB},
      {0xE0000, 0xE01EF}, {0xF0000, 0x10FFFF},
  };
  // A linear scan over the fourteen ranges.
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const auto& r) { return c >= r.lo && c <= r.hi; });
}

// Decodes the scalar at s[i] of valid UTF-8 and advances i.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The sequence length comes from the lead byte alone; continuation bytes are not checked, which
  // is why the input must already be valid UTF-8.
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // Clamps a sequence that would run past the end, so a truncated tail is read short instead of
  // out of bounds.
  if (i + len > s.size()) len = s.size() - i;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each continuation byte adds six bits; for bytes C3 A9 the lead gives 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Saturating decimal exponent of a number text (the part after 'e'), for telling an overflow
// from an underflow.
long long exponent_of(std::string_view number) {
  const auto e = number.find_first_of("eE");
  // A number without an exponent part has exponent 0.
  if (e == std::string_view::npos) return 0;
  std::size_t i = e + 1;
  bool negative = false;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
  long long v = 0;
  // Assumes only digits follow the sign, as parse_number guarantees; "1e-7" gives -7, and anything
  // past 10^12 stays at 10^12, so the value never overflows.
  for (; i < number.size(); ++i) v = std::min<long long>(v * 10 + (number[i] - '0'), 1'000'000'000'000LL);
  return negative ? -v : v;
}

// The decimal order of magnitude of a number text's value, given that its digits are not all
// zero; saturates far beyond any double's range.
long long magnitude_of(std::string_view number) {
  // Precondition: a digit other than zero appears somewhere before the exponent, or the result
  // means nothing; parse_number checks mantissa_is_zero first.
  std::size_t i = number[0] == '-' ? 1 : 0;
  const std::size_t mantissa_end = std::min(number.find_first_of("eE"), number.size());
  long long integer_digits = 0;
  bool seen_nonzero = false;
  for (; i < mantissa_end && number[i] != '.'; ++i) {
    if (number[i] != '0') seen_nonzero = true;
    if (seen_nonzero) integer_digits = std::min<long long>(integer_digits + 1, 1'000'000'000'000LL);
  }
  // With a nonzero integer part the magnitude is its digit count minus one plus the exponent:
  // "123.4e5" gives 3 - 1 + 5 = 7, since the value is about 1.234e7.
  if (seen_nonzero) return integer_digits - 1 + exponent_of(number);
  long long leading_zeros = 0;
  if (i < mantissa_end && number[i] == '.') ++i;
  for (; i < mantissa_end && number[i] == '0'; ++i) leading_zeros = std::min<long long>(leading_zeros + 1, 1'000'000'000'000LL);
  // Otherwise it counts the zeros after the point: "0.0012e3" has two, giving -(2 + 1) + 3 = 0,
  // since the value is 1.2.
  return -(leading_zeros + 1) + exponent_of(number);
}

// True when no digit 1..9 appears before any exponent, so "0.000e500" counts as zero however large
// its exponent.
bool mantissa_is_zero(std::string_view number) {
  const std::size_t mantissa_end = std::min(number.find_first_of("eE"), number.size());
  for (std::size_t i = 0; i < mantissa_end; ++i)
    if (number[i] >= '1' && number[i] <= '9') return false;
  return true;
}

}  // namespace

std::string JsonReadError::text() const {
  if (line == 0) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

std::string_view json_syntax_text(JsonSyntax code) {
  switch (code) {
    case JsonSyntax::EofWhileParsingList: return "EOF while parsing a list";
    case JsonSyntax::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonSyntax::EofWhileParsingString: return "EOF while parsing a string";
    case JsonSyntax::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonSyntax::ExpectedColon: return "expected `:`";
    case JsonSyntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonSyntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonSyntax::ExpectedSomeIdent: return "expected ident";
    case JsonSyntax::ExpectedSomeValue: return "expected value";
    case JsonSyntax::InvalidEscape: return "invalid escape";
    case JsonSyntax::InvalidNumber: return "invalid number";
    case JsonSyntax::NumberOutOfRange: return "number out of range";
    case JsonSyntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case JsonSyntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntax::KeyMustBeAString: return "key must be a string";
    case JsonSyntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case JsonSyntax::TrailingComma: return "trailing comma";
    case JsonSyntax::TrailingCharacters: return "trailing characters";
    case JsonSyntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case JsonSyntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only for a value outside the listed enumerators.
  return "expected value";
}

namespace {

// Lays out the shortest digits of a finite non-zero value: plain decimals while the decimal
// point falls within (min_point, max_point], exponent form beyond.
template <class F>
std::string shortest_decimal(F value, int max_point, int min_point) {
  const std::string sign = std::signbit(value) ? "-" : "";
  // Zero keeps its sign: -0.0 gives "-0.0".
  if (value == F{0}) return sign + "0.0";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same value, for
  // example "1.5e-07".
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars on an integer does not accept a leading '+', so it is skipped; "e+02" yields 2 and
  // "e-07" yields -7.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // the decimal point's place, counted from the first digit
  const int zeros = point - length;
  std::string out = sign;
  // Integral values: 123.0 (digits "123", point 3) gives "123.0", and with max_point 16 the value
  // 1e15 gives "1000000000000000.0".
  if (zeros >= 0 && point <= max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(zeros), '0');
    out += ".0";
  } else if (point > 0 && point <= max_point) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > min_point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    out += fmt::format("{}e{}", digits, point - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), point - 1);
  }
  return out;
}

}  // namespace

std::string format_float_for_message(double f) {
  // NaN and infinities are spelled out here, because shortest_decimal cannot lay them out.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // Doubles print as plain decimals for points in -4..16, roughly 1e-5 up to below 1e16.
  return shortest_decimal(f, 16, -5);
}

// Floats use the narrower window of points -5..13, so 1e-6 gives "0.000001" while 1e-7 gives
// "1e-7".
std::string format_shortest_f32(float f) { return shortest_decimal(f, 13, -6); }

std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::U64: return fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::I64: return fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::F64: return fmt::format("floating point `{}`", format_float_for_message(n.f));
  }
  // Reached only for a kind outside the three listed.
  return "integer `0`";
}

std::string quoted_value(std::string_view s) {
  // Text of up to kMaxQuotedBytes bytes is returned whole.
  if (s.size() <= kMaxQuotedBytes) return std::string(s);
  std::size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // The ellipsis is three bytes in UTF-8, which describe_string relies on when it removes it.
  return std::string(s.substr(0, cut)) + "\u2026";
}

std::string describe_string(std::string_view full) {
  const bool cut = full.size() > kMaxQuotedBytes;
  const std::string kept = cut ? quoted_value(full) : std::string();
  // The part described, without the "…" that marks a cut (which is not escaped).
  const std::string_view s = cut ? std::string_view(kept).substr(0, kept.size() - 3) : full;
  std::string out = "string \"";
  // Twelve bytes cover the prefix, the quotes and a few escapes; longer outputs simply grow.
  out.reserve(s.size() + 12);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = next_scalar(s, i);
    switch (c) {
      // Each of these cases continues the loop, so the raw character is never appended as well.
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (escape_in_description(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      // Other characters are copied as their original bytes.
      out.append(s.substr(start, i - start));
    }
  }
  // The mark goes back on unescaped, after the escaped part.
  if (cut) out += "\u2026";
  out += '"';
  return out;
}

std::optional<unsigned char> JsonReader::peek() const {
  // Returns nothing at the end of the text and never moves the cursor.
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

// Skips only the four JSON whitespace bytes, leaving index_ on the byte it returns, which is not
// consumed.
std::optional<unsigned char> JsonReader::peek_after_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return std::nullopt;
}

JsonReadError JsonReader::error_at(std::size_t index, std::string description) const {
  // Clamping lets peek_error point one past the last byte without going out of range.
  index = std::min(index, text_.size());
  const std::string_view before = text_.substr(0, index);
  const auto last_newline = before.rfind('\n');
  const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  // Counts the newlines up to and including the last one, so the line number is 1 plus every
  // newline before the index.
  const auto lines = static_cast<std::uint64_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
  return JsonReadError{std::move(description), 1 + lines, index - start_of_line};
}

JsonReadError JsonReader::error(JsonSyntax code) const {
  return error_at(index_, std::string(json_syntax_text(code)));
}

JsonReadError JsonReader::peek_error(JsonSyntax code) const {
  // Pointing one past the cursor makes the column the 1-based position of the byte at index_, the
  // one just peeked.
  return error_at(index_ + 1, std::string(json_syntax_text(code)));
}

JsonReadError JsonReader::error_here(std::string description) const {
  return error_at(index_, std::move(description));
}

JsonResult<std::uint16_t> JsonReader::decode_hex_escape() {
  // With fewer than four bytes left, the cursor moves to the end and the error is reported as end
  // of input.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(JsonSyntax::EofWhileParsingString));
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(k)]));
    // A bad digit is remembered but reading goes on, so the error is reported after all four
    // digits.
    if (h < 0) ok = false;
    v = static_cast<std::uint16_t>((v << 4) | (h < 0 ? 0 : h));
  }
  index_ += 4;
  if (!ok) return std::unexpected(error(JsonSyntax::InvalidEscape));
  return v;
}

JsonResult<void> JsonReader::parse_escape(std::string& out) {
  // Called with index_ just past the backslash.
  if (index_ >= text_.size()) return std::unexpected(error(JsonSyntax::EofWhileParsingString));
  const char c = text_[index_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error(JsonSyntax::InvalidEscape));
  }
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(first.error());
  const std::uint16_t n1 = *first;
  // A trailing surrogate with no leading one before it fails under this code's name.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(JsonSyntax::LoneLeadingSurrogateInHexEscape));
  // Anything outside the surrogate range is a complete code point in its own right.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    base::append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (index_ >= text_.size()) return std::unexpected(error(JsonSyntax::EofWhileParsingString));
  if (text_[index_] != '\\') {
    // The unexpected byte is consumed first so the error's column lands on it.
    ++index_;
    return std::unexpected(error(JsonSyntax::UnexpectedEndOfHexEscape));
  }
  ++index_;
  if (index_ >= text_.size()) return std::unexpected(error(JsonSyntax::EofWhileParsingString));
  if (text_[index_] != 'u') {
    ++index_;
    return std::unexpected(error(JsonSyntax::UnexpectedEndOfHexEscape));
  }
  ++index_;
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(second.error());
  const std::uint16_t n2 = *second;
  // The second escape must be a trailing surrogate; anything else fails with the same code as a
  // lone one.
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(JsonSyntax::LoneLeadingSurrogateInHexEscape));
  base::append_utf8(out, (((static_cast<char32_t>(n1) - 0xD800) << 10) | (static_cast<char32_t>(n2) - 0xDC00)) + 0x10000);
  return {};
}

// Called with index_ just past the opening quote; returns the decoded contents and leaves the
// cursor past the closing quote.
JsonResult<std::string> JsonReader::parse_string() {
  // Bytes that end a plain run: the quotation mark, the backslash, controls; and bytes of
  // non-ASCII characters, which make the text need a UTF-8 check at the end.
  static constexpr auto kStop = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int i = 0x80; i < 0x100; ++i) t[static_cast<std::size_t>(i)] = 2;
    return t;
  }();
  // Runs without escapes are copied in whole slices starting at start, and escapes are decoded in
  // place between them.
  std::string out;
  bool non_ascii = false;
  std::size_t start = index_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  for (;;) {
    std::size_t i = index_;
    for (;;) {
      while (i < size && kStop[bytes[i]] == 0) ++i;
      if (i < size && kStop[bytes[i]] == 2) {
        non_ascii = true;
        ++i;
        continue;
      }
      break;
    }
    index_ = i;
    // No closing quote before the end of the text.
    if (index_ >= size) return std::unexpected(error(JsonSyntax::EofWhileParsingString));
    const char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // The check runs only when a byte of 0x80 or more was seen, so all-ASCII strings skip it;
      // its error position lies past the closing quote.
      if (non_ascii && !base::utf8_valid(out)) return std::unexpected(error(JsonSyntax::InvalidUnicodeCodePoint));
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto r = parse_escape(out); !r) return std::unexpected(r.error());
      // Decoding resumes after the escape, so the next plain run starts there.
      start = index_;
      continue;
    }
    // What is left is a raw control byte below 0x20, which JSON forbids inside strings; it is
    // consumed so the column points at it.
    ++index_;
    return std::unexpected(error(JsonSyntax::ControlCharacterWhileParsingString));
  }
}

// The caller has already eaten the first letter; a mismatch consumes the wrong byte before
// failing.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error(JsonSyntax::EofWhileParsingValue));
    if (text_[index_++] != expected) return std::unexpected(error(JsonSyntax::ExpectedSomeIdent));
  }
  return {};
}

// Produces U64 for nonnegative integers, I64 for negative ones, and F64 for everything else.
JsonResult<JsonNumber> JsonReader::parse_number() {
  const std::size_t start = index_;
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  const std::size_t digits_start = index_;
  auto c = peek();
  if (!c) return std::unexpected(error(JsonSyntax::EofWhileParsingValue));
  eat();
  if (*c == '0') {
    // A leading zero may not be followed by another digit; "01" fails at the '1'.
    if (auto n = peek(); n && is_digit(*n)) return std::unexpected(peek_error(JsonSyntax::InvalidNumber));
  } else if (*c >= '1' && *c <= '9') {
    while (peek() && is_digit(*peek())) eat();
  } else {
    return std::unexpected(error(JsonSyntax::InvalidNumber));
  }
  const std::size_t digits_end = index_;
  bool is_float = false;
  if (peek() == '.') {
    eat();
    auto d = peek();
    // "1." with nothing after it fails as an unfinished value.
    if (!d) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
    if (!is_digit(*d)) return std::unexpected(peek_error(JsonSyntax::InvalidNumber));
    while (peek() && is_digit(*peek())) eat();
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    auto d = peek();
    if (!d) return std::unexpected(error(JsonSyntax::EofWhileParsingValue));
    // The byte after 'e' or its sign is eaten before it is checked, so the error column points at
    // it.
    eat();
    if (!is_digit(*d)) return std::unexpected(error(JsonSyntax::InvalidNumber));
    while (peek() && is_digit(*peek())) eat();
    is_float = true;
  }
  const std::string_view number = text_.substr(start, index_ - start);
  if (!is_float) {
    std::uint64_t magnitude = 0;
    // Reads only the digits, without the minus sign; more than twenty digits or a value above
    // 2^64-1 fails here and falls through to the double path.
    const auto r = std::from_chars(text_.data() + digits_start, text_.data() + digits_end, magnitude);
    if (r.ec == std::errc{}) {
      if (positive) return JsonNumber{JsonNumber::Kind::U64, magnitude, 0, 0.0};
      // 2^63 is the one magnitude whose negation is not an int64, so it maps straight to the
      // minimum; "-0" has magnitude 0 and becomes F64 -0.0.
      constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        const auto value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
        return JsonNumber{JsonNumber::Kind::I64, 0, value, 0.0};
      }
    }
  }
  double value = 0.0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range means overflow only when the mantissa is nonzero and the magnitude is positive:
    // "1e400" fails, while "1e-400" underflows.
    if (!mantissa_is_zero(number) && magnitude_of(number) > 0) return std::unexpected(error(JsonSyntax::NumberOutOfRange));
    // An underflow keeps its sign, so "-1e-400" reads as -0.0.
    value = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc{}) {
    return std::unexpected(error(JsonSyntax::InvalidNumber));
  }
  if (!std::isfinite(value)) return std::unexpected(error(JsonSyntax::NumberOutOfRange));
  return JsonNumber{JsonNumber::Kind::F64, 0, 0, value};
}

// Each nested array or object costs one unit of depth, and the check comes before the bracket is
// eaten; end_array and end_object call leave() once the closing bracket is consumed.
JsonResult<void> JsonReader::enter() {
  --remaining_depth_;
  if (remaining_depth_ <= 0) return std::unexpected(peek_error(JsonSyntax::RecursionLimitExceeded));
  eat();
  return {};
}

// first must be true for the first call on an array and is shared across calls; a true result
// leaves the cursor on the element's first byte.
JsonResult<bool> JsonReader::has_next_element(bool& first) {
  const auto c = peek_after_whitespace();
  if (!c) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingList));
  // The ']' is not consumed here; end_array eats it.
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return std::unexpected(peek_error(JsonSyntax::ExpectedListCommaOrEnd));
  eat();
  const auto n = peek_after_whitespace();
  if (!n) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
  // "[1,]" fails here as a trailing comma.
  if (*n == ']') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  return true;
}

// Returns the decoded key, or nothing when the next byte is '}', which is left for end_object;
// after a key the caller must call parse_colon and then read the value.
JsonResult<std::optional<std::string>> JsonReader::next_key(bool& first) {
  auto c = peek_after_whitespace();
  if (!c) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingObject));
  if (*c == '}') return std::optional<std::string>{};
  // A comma before the first key ("{,") reaches the key check below and fails as a non-string key.
  if (*c == ',' && !first) {
    eat();
    c = peek_after_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(JsonSyntax::ExpectedObjectCommaOrEnd));
  }
  if (!c) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
  if (*c == '}') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  if (*c != '"') return std::unexpected(peek_error(JsonSyntax::KeyMustBeAString));
  eat();
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

// Only whitespace may come between a key and its colon.
JsonResult<void> JsonReader::parse_colon() {
  const auto c = peek_after_whitespace();
  if (!c) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingObject));
  if (*c != ':') return std::unexpected(peek_error(JsonSyntax::ExpectedColon));
  eat();
  return {};
}

// After has_next_element returns false the ']' is next and this succeeds; the error paths serve
// callers that stop reading before the end of the array.
JsonResult<void> JsonReader::end_array() {
  const auto c = peek_after_whitespace();
  if (!c) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingList));
  if (*c == ']') {
    eat();
    leave();
    return {};
  }
  // A comma followed by ']' is reported as a trailing comma; any other leftover element counts as
  // trailing characters.
  if (*c == ',') {
    eat();
    const auto n = peek_after_whitespace();
    if (n == ']') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  }
  return std::unexpected(peek_error(JsonSyntax::TrailingCharacters));
}

// As with end_array, a leftover ',' means the caller stopped early, and it is reported as a
// trailing comma.
JsonResult<void> JsonReader::end_object() {
  const auto c = peek_after_whitespace();
  if (!c) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingObject));
  if (*c == '}') {
    eat();
    leave();
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  return std::unexpected(peek_error(JsonSyntax::TrailingCharacters));
}

// Only whitespace may follow the top-level value.
JsonResult<void> JsonReader::end() {
  if (peek_after_whitespace()) return std::unexpected(peek_error(JsonSyntax::TrailingCharacters));
  return {};
}

// Checks the value by the same rules as a full read and throws it away; nesting recurses once per
// level, bounded by the depth budget that enter spends.
JsonResult<void> JsonReader::skip_value() {
  const auto c = peek_after_whitespace();
  if (!c) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
  switch (*c) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      bool first = true;
      for (;;) {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto r = skip_value(); !r) return r;
      }
      return end_array();
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto r = parse_colon(); !r) return r;
        if (auto r = skip_value(); !r) return r;
      }
      return end_object();
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      return std::unexpected(peek_error(JsonSyntax::ExpectedSomeValue));
  }
}

}  // namespace pordavix::core
