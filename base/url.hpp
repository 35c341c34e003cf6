#pragma once
// Absolute URLs of the special schemes (http, https, ws, wss, ftp), parsed as browsers parse them
// (the WHATWG URL standard, as Node's and the browsers' URL objects do). Whoever decides from a
// URL where a token or a download may go must see the host that a browser or an HTTP library
// would connect to: "http://127.1", "http://0x7f000001" and "http://local%68ost" are loopback,
// "http://localhost./" is not, "https://a@b@h" goes to "h".
//
// Only what the system needs: no base URL, no "file:" and no non-special schemes (they are
// reported as `UrlError::unsupported_scheme`), no state overrides. Hosts go through the
// standard's domain-to-ASCII step (UTS #46 with ICU for anything beyond plain ASCII), IPv4
// numbers in every accepted form, and IPv6 with compression on output.
//
// Thread-safe; no state.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pordavix::base {

enum class UrlHostKind { domain, ipv4, ipv6 };

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded; empty when there is none
  std::string password;  // percent-encoded; empty when there is none
  // As the standard serializes it: a domain in lower-case ASCII (IDNA applied), dotted decimal
  // for IPv4, "[...]" in compressed lower-case form for IPv6.
  std::string host;
  UrlHostKind host_kind = UrlHostKind::domain;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // percent-encoded, dot segments resolved; at least "/"
  std::optional<std::string> query;     // without the "?"; present and empty for a bare "?"
  std::optional<std::string> fragment;  // without the "#"; present and empty for a bare "#"

  // The standard's serialization ("href"): "https://h/" for "HTTPS://H:443".
  [[nodiscard]] std::string href() const;
  // The port that a connection goes to: the explicit one, else the scheme's default.
  [[nodiscard]] std::uint16_t effective_port() const;
  // A user name or a password (an empty "@" before the host is neither).
  [[nodiscard]] bool has_credentials() const { return !username.empty() || !password.empty(); }
};

enum class UrlError {
  invalid,             // not an absolute URL by the standard
  unsupported_scheme,  // a valid scheme other than http, https, ws, wss or ftp
};

// Parses UTF-8 text as an absolute URL. Text that is not valid UTF-8 is `invalid`.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input);

// The scheme's default port: 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace pordavix::base
