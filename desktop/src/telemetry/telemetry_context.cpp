/*
 * Builds the telemetry context from a set of system queries, turns it into sorted JSON, and posts
 * telemetry bodies. Tests can give build_telemetry_context their own TelemetrySystem in place of
 * the platform one. post_telemetry blocks until the answer's status arrives. telemetry_accepted
 * then reduces that answer to a yes or no.
 */
#include "desktop/src/telemetry/telemetry_context.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/system/preferred_languages.hpp"

namespace pordavix::desktop {

// The lambdas defer the platform calls, so the system is read only when build_telemetry_context
// invokes them, not when this object is made.
TelemetrySystem platform_telemetry_system() {
  return TelemetrySystem{
      [] { return platform::rtl_get_version(); },
      [] { return platform::get_user_preferred_ui_languages(); },
  };
}

TelemetryContext build_telemetry_context(std::string installation_id, std::string app_version,
                                         const TelemetrySystem& system) {
  TelemetryContext c;
  c.installation_id = std::move(installation_id);
  c.app_version = std::move(app_version);
  c.desktop_os = "windows";
  c.desktop_os_version = "Unknown";
  // Example: a version of 10, 0, 19045 becomes "10.0.19045"; a failed read leaves "Unknown".
  if (auto v = system.os_version(); v) c.desktop_os_version = fmt::format("{}.{}.{}", v->major, v->minor, v->build);
  c.language = "und";
  // The test runs on the utf8_trim result, but the stored language is the front entry exactly as
  // returned.
  if (auto languages = system.preferred_languages();
      languages && !languages->empty() && !base::utf8_trim(languages->front()).empty())
    c.language = languages->front();
  return c;
}

nlohmann::json telemetry_context_to_json(const TelemetryContext& context) {
  return {
      {"installation_id", context.installation_id},
      {"app_version", context.app_version},
      {"desktop_os", context.desktop_os},
      {"desktop_os_version", context.desktop_os_version},
      {"language", context.language},
  };
}

HttpResult post_telemetry(const HttpClient& http, std::string_view api_base, TelemetryPost post) {
  HttpRequest request;
  request.method = "POST";
  // Plain concatenation: a base ending in "/" yields a doubled slash before "telemetry/events".
  request.url = std::string(api_base) + std::string(kTelemetryEventsPath);
  request.headers.emplace_back("Content-Type", "application/json");
  if (post.bearer_token) request.headers.emplace_back("Authorization", "Bearer " + *post.bearer_token);
  request.body = std::move(post.body);
  request.timeout = post.timeout;
  request.max_body_bytes = kTelemetryAnswerBytes;
  return http.send(request);
}

// A failed send, or a status such as 199 or 300, returns false.
bool telemetry_accepted(const HttpResult& result) { return result && result->status >= 200 && result->status <= 299; }

}  // namespace pordavix::desktop
