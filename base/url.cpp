/*
 * Parses absolute URLs for the http, https, ws, wss and ftp schemes into a Url, following the
 * WHATWG URL standard's steps for special schemes, and writes them back out with href. parse_url
 * cleans the input, reads the scheme and then the authority, whose host goes through parse_host:
 * bracketed text to parse_ipv6, anything else percent-decoded, mapped by domain_to_ascii through
 * ICU's UTS #46 and, when its last label is numeric, parsed by parse_ipv4. The path is split and
 * its dot segments resolved, and each component is percent-encoded with its own set by
 * append_encoded. Hosts are stored in serialized form, so one address written in different ways
 * gives the same text.
 */
#include "base/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace pordavix::base {
namespace {

using Bytes = std::string_view;

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Returns the digit's value in base 16, or -1; parse_ipv4_number reuses it for octal and decimal
// by rejecting digits at or above the radix.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_iequals(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The percent-encode sets, applied to UTF-8 bytes: every byte of a non-ASCII character is
// above 0x7E and so in every set.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// As the browsers and Node do today: "^" stays as it is in a path.
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Bytes in the set become "%" and two uppercase hex digits, so a space gives "%20" and '"' gives
// "%22"; all other bytes are copied unchanged.
void append_encoded(std::string& out, Bytes s, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!in_set(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

std::string percent_decode(Bytes s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" not followed by two hex digits is copied as it is, so "%zz" stays "%zz" rather than
    // failing.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Always returns at least one part: "" gives one empty part and "a..b" gives "a", "" and "b",
// which lets callers use back() without a check.
std::vector<Bytes> split_dots(Bytes s) {
  std::vector<Bytes> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == Bytes::npos ? Bytes::npos : dot - start));
    if (dot == Bytes::npos) return parts;
    start = dot + 1;
  }
}

// --- IPv4 -----------------------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
// Values above 2^32 are all equally out of range, so the count stops growing there.
std::optional<std::uint64_t> parse_ipv4_number(Bytes s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves nothing to read and gives 0, and a lone "0" stays decimal because the octal
  // prefix needs two or more characters.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(static_cast<unsigned char>(c));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Capping the value keeps it from overflowing on long inputs; any capped value is larger than
    // every limit parse_ipv4 accepts, so it still fails there.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(d), std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_a_number(Bytes s) {
  auto parts = split_dots(s);
  // A single trailing dot is ignored, as in "1.2.3.4.", but a host that is only empty is not a
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  Bytes last = parts.back();
  // An all-digit label counts even when too large; anything else counts only if it parses, so
  // "0x1f" counts and "0x1g" does not.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(Bytes s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (Bytes part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills every byte left after the earlier ones: with three parts, as in
  // "192.168.1", it must be below 1 << 16, and the address is 192 << 24 plus 168 << 16 plus 1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// --- IPv6 -----------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(Bytes s) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // A leading "::" reserves piece 0 and records where the zero run goes; the pieces read
    // afterwards are moved to the end at the close.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      // Advancing piece before recording compress leaves a gap: for "1::2", piece 0 holds 1,
      // compress is 2 and 2 lands in piece 2.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits make one piece; a fifth digit is neither ":" nor "." and fails at
    // the end of this iteration.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return std::nullopt;
      // Rewinds to the start of the digits just read, since they begin the dotted IPv4 part; that
      // part needs two free pieces, hence piece at most 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          // A number with a leading zero such as "01" fails, while a single "0" is accepted.
          if (!v4_piece)
            v4_piece = number;
          else if (*v4_piece == 0)
            return std::nullopt;
          else
            v4_piece = *v4_piece * 10 + number;
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after the "::" to the end, last first; in "1::2" the 2 is swapped from
    // piece 2 into piece 7, giving 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting best at 1 means a single zero piece is never compressed. For 1:0:0:2:0:0:0:3 the run
  // at 4 wins, giving "[1:0:0:2::3]".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && a[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- Domains --------------------------------------------------------------------------------

const UIDNA* uts46() {
  // Nontransitional, with the bidi and joiner checks, without the STD3 rules: the standard's
  // settings. ICU's UTS #46 object is immutable and safe to share between threads.
  static const UIDNA* idna = [] {
    // A failed open leaves the static null, so every later call also fails and domain_to_ascii
    // rejects non-ASCII hosts.
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &error);
    return U_SUCCESS(error) ? made : nullptr;
  }();
  return idna;
}

// The standard's domain to ASCII with CheckHyphens and VerifyDnsLength off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // ASCII domains with no "xn--" label need only lowercasing; any other domain goes through ICU so
  // that mapping and punycode checks apply.
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool ace_label = false;
  for (Bytes label : split_dots(domain))
    if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) ace_label = true;
  std::string out;
  if (ascii && !ace_label) {
    out = domain;
    for (char& c : out) c = lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > (1u << 20)) return std::nullopt;
    // Four bytes per input byte plus a margin is a first guess; on a buffer overflow ICU returns
    // the length it needs and the second attempt uses it.
    out.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode error = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &error);
      if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(static_cast<std::size_t>(n));
        continue;
      }
      // These errors are the length and hyphen checks the standard turns off here; any other error
      // reported by ICU rejects the host.
      constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      if (U_FAILURE(error) || (info.errors & ~kIgnored) != 0) return std::nullopt;
      out.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  // A domain that maps to nothing, such as one made only of ignored characters, is not a host.
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|': case '%': case 0x7F:
      return true;
    default:
      return c < 0x20;
  }
}

struct Host {
  std::string text;
  UrlHostKind kind;
};

std::optional<Host> parse_host(Bytes in) {
  // Callers pass a non-empty string, so front() is safe; bracketed text must be a full IPv6
  // address and is stored in its compressed form.
  if (in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::nullopt;
    return Host{serialize_ipv6(*v6), UrlHostKind::ipv6};
  }
  // The decoded bytes may not be UTF-8, so ill-formed parts become U+FFFD before mapping.
  auto ascii = domain_to_ascii(utf8_lossy(percent_decode(in)));
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{serialize_ipv4(*v4), UrlHostKind::ipv4};
  }
  return Host{std::move(*ascii), UrlHostKind::domain};
}

// The dot segments are matched in their percent-encoded forms too, with either case of hex digit.
bool is_single_dot(Bytes s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(Bytes s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Falls back to the scheme's default, and to 0 for a scheme that has none.
std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme).value_or(0); }

std::string Url::href() const {
  std::string out = scheme + "://";
  // The password is written only when it is not empty, so "user:@" becomes "user@".
  if (has_credentials()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (port) out += ':' + std::to_string(*port);
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

std::expected<Url, UrlError> parse_url(std::string_view input) {
  const auto invalid = std::unexpected(UrlError::invalid);
  // Input that is not valid UTF-8 fails here, so the encoders below see whole characters.
  if (!utf8_valid(input)) return invalid;

  // Leading and trailing C0 controls and spaces go; tabs and new lines go everywhere.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string s;
  s.reserve(end - begin);
  for (char c : input.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  // Scheme.
  if (s.empty() || !is_alpha(s[0])) return invalid;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  // A scheme needs a ":" after it; input with no ":" after its letters is rejected rather than
  // read as relative.
  if (i == s.size() || s[i] != ':') return invalid;
  Url url;
  for (char c : Bytes(s).substr(0, i)) url.scheme += lower(c);
  // Only schemes with a default port are supported, so the port lookups below always find a value.
  if (!default_port(url.scheme)) return std::unexpected(UrlError::unsupported_scheme);
  ++i;

  // Authority: any number of slashes of either kind, then up to the next slash, "?" or "#".
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  std::size_t authority_end = s.find_first_of("/\\?#", i);
  if (authority_end == std::string::npos) authority_end = s.size();
  Bytes authority = Bytes(s).substr(i, authority_end - i);
  Bytes host_port = authority;
  // The last "@" splits off the user information, so the host can never contain "@"; an empty host
  // after it fails.
  if (auto at = authority.rfind('@'); at != Bytes::npos) {
    // Everything before the last "@" is the user information; the first ":" in it starts the
    // password. Earlier "@" are part of it (encoded).
    Bytes userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return invalid;
    auto colon = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, colon), in_userinfo_set);
    if (colon != Bytes::npos) append_encoded(url.password, userinfo.substr(colon + 1), in_userinfo_set);
  }

  // Host and port: the first ":" outside brackets starts the port.
  std::size_t colon = Bytes::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 address, so "[::1]:8080" splits at the colon after
  // "]".
  for (std::size_t k = 0; k < host_port.size() && colon == Bytes::npos; ++k) {
    if (host_port[k] == '[') in_brackets = true;
    if (host_port[k] == ']') in_brackets = false;
    if (host_port[k] == ':' && !in_brackets) colon = k;
  }
  Bytes host_text = host_port.substr(0, colon);
  if (host_text.empty()) return invalid;
  auto host = parse_host(host_text);
  if (!host) return invalid;
  url.host = std::move(host->text);
  url.host_kind = host->kind;
  if (colon != Bytes::npos) {
    Bytes digits = host_port.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : digits) {
      // Checking after each digit keeps the value from overflowing: "65536" fails at its last
      // digit.
      if (!is_digit(c)) return invalid;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return invalid;
    }
    if (!digits.empty() && value != *default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }

  // Path: segments split at either slash, "." and ".." (also percent-encoded) resolved.
  std::size_t p = authority_end;
  if (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;
  std::vector<std::string> segments;
  std::string buffer;
  for (;; ++p) {
    const bool at_end = p == s.size();
    const char c = at_end ? '\0' : s[p];
    if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = !at_end && (c == '/' || c == '\\');
      // ".." removes the previous segment; when it ends the path, an empty segment keeps a
      // trailing slash, so "/a/b/.." gives "/a/".
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
      if (!slash) break;
      continue;
    }
    // Each path byte is encoded on its own; since the input is valid UTF-8 and every non-ASCII
    // byte is in the set, the whole character ends up percent-encoded.
    append_encoded(buffer, Bytes(&s[p], 1), in_path_set);
  }
  for (const auto& segment : segments) url.path += '/' + segment;

  // Query and fragment, each present (maybe empty) when its mark is.
  if (p < s.size() && s[p] == '?') {
    // The query runs to the first "#" and the fragment takes all that follows, so a second "#"
    // stays in the fragment and is copied unencoded.
    std::size_t hash = s.find('#', p + 1);
    if (hash == std::string::npos) hash = s.size();
    url.query.emplace();
    append_encoded(*url.query, Bytes(s).substr(p + 1, hash - p - 1), in_special_query_set);
    p = hash;
  }
  if (p < s.size() && s[p] == '#') {
    url.fragment.emplace();
    append_encoded(*url.fragment, Bytes(s).substr(p + 1), in_fragment_set);
  }
  return url;
}

}  // namespace pordavix::base
