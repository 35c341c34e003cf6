/*
 * Turns a crash report into one JSON event and posts it once. post_crash_report builds a client
 * with the report's own policy, turns a client that cannot be built into an unanswered HttpError,
 * and sends the body through post_telemetry; send_crash_event drops the result.
 */
#include "desktop/src/watchdog/crash_report.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pordavix::desktop {

// The exit code becomes "0x" plus eight uppercase hex digits, so 255 is sent as "0x000000FF".
std::string crash_report_body(const CrashReport& report) {
  // nlohmann::json keeps its keys sorted.
  const nlohmann::json body = {
      {"app_version", report.app_version},
      {"crash_code", report.crash_code},
      {"crash_exit_code", fmt::format("0x{:08X}", report.exit_code)},
      {"desktop_os", report.desktop_os},
      {"desktop_os_version", report.desktop_os_version},
      {"event", "desktop_crashed"},
      {"installation_id", report.installation_id},
      {"language", report.language},
  };
  // An indent of -1 gives compact output; the replace handler turns invalid UTF-8 into U+FFFD
  // instead of throwing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpResult post_crash_report(const CrashReport& report) {
  auto client = HttpClient::build(crash_report_policy());
  if (!client) return std::unexpected(HttpError{HttpErrorKind::unanswered, client.error()});
  return post_telemetry(**client, report.api_url, TelemetryPost{crash_report_body(report)});
}

void send_crash_event(CrashReport report) { (void)post_crash_report(report); }

}  // namespace pordavix::desktop
