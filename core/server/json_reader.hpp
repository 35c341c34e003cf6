#pragma once
// A strict, streaming JSON reader for phone frames. Phones match our replies against fixed
// error texts ("EOF while parsing a value at line 1 column 0", "invalid type: null, expected
// u32"), so the reader reports faults with those exact descriptions and with the line and
// column (columns count bytes) where reading stopped.
//
// Every frame is hostile: nesting is bounded, numbers that do not fit are classified rather
// than trusted, strings must be valid UTF-8 with paired surrogate escapes, and nothing reads
// past the end of the text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pordavix::core {

// A failed read: a description and the position where reading stopped. A line of 0 means the
// fault was found after the text was read (a field of the wrong type, a missing field).
struct JsonReadError {
  std::string description;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // The description alone when line is 0, else "{description} at line {line} column {column}".
  [[nodiscard]] std::string text() const;

  bool operator==(const JsonReadError&) const = default;
};

enum class JsonSyntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

[[nodiscard]] std::string_view json_syntax_text(JsonSyntax code);

// A number as read: non-negative integers that fit 64 bits are U64, negative ones that fit are
// I64, everything else (fractions, exponents, "-0", integers too large) is F64.
struct JsonNumber {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  bool operator==(const JsonNumber&) const = default;
};

// How a value appears in "invalid type" and "invalid value" texts: "null", "boolean `true`",
// "integer `5`", "floating point `50.0`", "string \"abc\"", "sequence", "map".
[[nodiscard]] std::string describe_number(const JsonNumber& n);
[[nodiscard]] std::string describe_string(std::string_view s);

// An error text quotes at most this much of a phone's value: a 60 MiB string must not come back
// as a 60 MiB error reply.
inline constexpr std::size_t kMaxQuotedBytes = 1024;
// The value as an error text quotes it: whole, or its first kMaxQuotedBytes (cut at a character
// boundary) followed by "…".
[[nodiscard]] std::string quoted_value(std::string_view s);
// The shortest text that reads back as the same double, written "50.0", "0.3", "1e29", "1e-7".
[[nodiscard]] std::string format_float_for_message(double f);
// The shortest text that reads back as the same 32-bit value, in the same style ("0.3", "1.0",
// "1e-7"); the caller handles values that are not finite.
[[nodiscard]] std::string format_shortest_f32(float f);

template <class T>
using JsonResult = std::expected<T, JsonReadError>;

// The reader walks a text byte by byte. Its operations follow one protocol for objects and
// arrays: the caller peeks, enters, asks for the next key or element, and ends the container.
class JsonReader {
 public:
  // Arrays and objects may nest this deep; one more level fails with "recursion limit exceeded".
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text) : text_(text) {}

  [[nodiscard]] std::size_t index() const { return index_; }
  [[nodiscard]] std::string_view text() const { return text_; }

  // Skips white space (space, tab, line feed, carriage return) and returns the next byte, if any.
  [[nodiscard]] std::optional<unsigned char> peek_after_whitespace();
  // The next byte without skipping anything.
  [[nodiscard]] std::optional<unsigned char> peek() const;
  void eat() { ++index_; }

  // Errors positioned at the last byte read, and at the next byte.
  [[nodiscard]] JsonReadError error(JsonSyntax code) const;
  [[nodiscard]] JsonReadError peek_error(JsonSyntax code) const;
  // A fault described by the caller, positioned at the last byte read.
  [[nodiscard]] JsonReadError error_here(std::string description) const;

  // After the opening quotation mark: the decoded text up to and including the closing one.
  [[nodiscard]] JsonResult<std::string> parse_string();
  // Checks the rest of a literal ("ull" after the n of null).
  [[nodiscard]] JsonResult<void> parse_ident(std::string_view rest);
  // A number starting at the next byte ('-' or a digit).
  [[nodiscard]] JsonResult<JsonNumber> parse_number();
  // Reads one whole value of any kind, checking it, and keeps nothing.
  [[nodiscard]] JsonResult<void> skip_value();

  // Containers. `enter` is called with the next byte being '[' or '{' (not yet consumed).
  [[nodiscard]] JsonResult<void> enter();
  void leave() { ++remaining_depth_; }
  // Whether another element follows; `first` is the caller's flag, cleared by the call.
  [[nodiscard]] JsonResult<bool> has_next_element(bool& first);
  // The next key (decoded), or nothing at the closing brace, which is left for end_object.
  [[nodiscard]] JsonResult<std::optional<std::string>> next_key(bool& first);
  [[nodiscard]] JsonResult<void> parse_colon();
  [[nodiscard]] JsonResult<void> end_array();
  [[nodiscard]] JsonResult<void> end_object();
  // Only white space may follow the value.
  [[nodiscard]] JsonResult<void> end();

 private:
  [[nodiscard]] JsonReadError error_at(std::size_t index, std::string description) const;
  [[nodiscard]] JsonResult<void> parse_escape(std::string& out);
  [[nodiscard]] JsonResult<std::uint16_t> decode_hex_escape();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
};

}  // namespace pordavix::core
