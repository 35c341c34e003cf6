/*
 * Builds the telemetry context from an installation id, an app version and two system queries, and
 * turns it into a flat JSON object. The queries come through TelemetrySystem, which
 * platform_telemetry_system fills with the platform calls. build_telemetry_context keeps fixed
 * defaults when a query gives nothing.
 */
#include "desktop/src/telemetry_context.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/system/preferred_languages.hpp"

namespace pordavix::desktop {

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
  // A version with major 10, minor 0 and build 19045 becomes "10.0.19045"; when there is no
  // result, "Unknown" stays.
  if (auto v = system.os_version(); v) c.desktop_os_version = fmt::format("{}.{}.{}", v->major, v->minor, v->build);
  c.language = "und";
  // Only the first preferred language counts. It is tested after trimming but stored untrimmed; an
  // empty list, no result or a blank first entry leaves "und".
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

}  // namespace pordavix::desktop
