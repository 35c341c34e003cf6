/*
 * Checks and normalizes the API base address, preferring the environment variable over the
 * built-in address.
 */
#include "desktop/src/api_url.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "desktop/appcfg/app_config.hpp"

namespace pordavix::desktop {

std::optional<std::string> api_base_url_from(std::string_view text) {
  auto url = base::parse_url(base::utf8_trim(text));
  // These test presence, so an empty query or fragment is refused too.
  if (!url || url->has_credentials() || url->query || url->fragment) return std::nullopt;
  const bool loopback_http = url->scheme == "http" &&
                             (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]");
  if (url->scheme != "https" && !loopback_http) return std::nullopt;
  std::string address = url->href();
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::optional<std::string> resolve_api_base_url(const platform::Environment& env) {
  // A set, valid value is final even when empty; empty text fails parsing and gives none. A value
  // that is not valid UTF-8 falls back to the built-in address.
  if (auto value = env.var(kApiUrlVariable); value && base::utf8_valid(*value)) return api_base_url_from(*value);
  return api_base_url_from(build_api_base_url());
}

}  // namespace pordavix::desktop
