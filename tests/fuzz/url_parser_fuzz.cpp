// Fuzz target for the URL parser that decides where tokens and downloads may go: any bytes must
// give a URL or an error, never a crash or a hang. A parsed URL's serialization is ASCII, parses
// again to itself (the standard's serialization is idempotent for these schemes), and keeps the
// host, port and credentials that a connection would use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pordavix::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = parse_url(text);
  if (!url) return 0;
  const std::string href = url->href();
  for (char c : href)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();
  if (url->path.empty() || url->path[0] != '/' || url->host.empty()) std::abort();
  auto again = parse_url(href);
  if (!again || again->href() != href || again->host != url->host || again->port != url->port ||
      again->username != url->username || again->password != url->password || again->query != url->query ||
      again->fragment != url->fragment)
    std::abort();
  return 0;
}
