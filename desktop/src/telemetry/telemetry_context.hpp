#pragma once
// The telemetry context: the five texts that name this installation in every telemetry request
// (the desktop events, the phone event batches, the crash report) and in the watchdog's command
// line; and the one routine that posts a telemetry body.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/http_client.hpp"
#include "platform/system/os_version.hpp"

namespace pordavix::desktop {

// Where every telemetry request goes, after the API base address.
inline constexpr std::string_view kTelemetryEventsPath = "/telemetry/events";

struct TelemetryContext {
  std::string installation_id;
  std::string app_version;
  std::string desktop_os;          // always "windows"
  std::string desktop_os_version;  // major.minor.build, or "Unknown"
  std::string language;            // the system's first preferred display language, or "und"
  bool operator==(const TelemetryContext&) const = default;
};

// Where the context's system facts come from: the platform layer, or a test's stand-ins.
struct TelemetrySystem {
  std::function<platform::PlatformResult<platform::OsVersion>()> os_version;
  std::function<platform::PlatformResult<std::vector<std::string>>()> preferred_languages;
};
[[nodiscard]] TelemetrySystem platform_telemetry_system();

// The context of this installation: the installation id and version as given, "windows", the
// system's version ("Unknown" when it cannot be read) and its first preferred display language
// ("und" when there is none or it is blank). Never fails.
[[nodiscard]] TelemetryContext build_telemetry_context(std::string installation_id, std::string app_version,
                                                       const TelemetrySystem& system = platform_telemetry_system());

// {"app_version", "desktop_os", "desktop_os_version", "installation_id", "language"}. Objects of
// nlohmann::json keep their keys sorted: written out, they come in ascending byte order, as every
// telemetry body must.
[[nodiscard]] nlohmann::json telemetry_context_to_json(const TelemetryContext& context);

// The most of a telemetry answer that is received; its body is never read, so a server that
// sends more only ends its own answer early.
inline constexpr std::uint64_t kTelemetryAnswerBytes = 64 * 1024;

struct TelemetryPost {
  std::string body;                                  // compact JSON
  std::optional<std::string> bearer_token{};         // sent as "Authorization: Bearer ..."
  std::optional<std::chrono::milliseconds> timeout{};  // in place of the client's total limit
};

// POSTs one telemetry body to `api_base` + "/telemetry/events" as "application/json" and waits
// for the answer's status (its body is not read). Blocking. Nothing is retried or logged.
[[nodiscard]] HttpResult post_telemetry(const HttpClient& http, std::string_view api_base, TelemetryPost post);

// Whether the server accepted a telemetry post: a status from 200 to 299.
[[nodiscard]] bool telemetry_accepted(const HttpResult& result);

}  // namespace pordavix::desktop
