/*
 * Turns a CrashReport into a JSON body and posts it once with an HTTP client built for this report
 * alone; a failed build or send is ignored.
 */
#include "desktop/src/crash_report.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/src/http_client.hpp"

namespace pordavix::desktop {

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
  // Compact output; invalid UTF-8 in any field is replaced rather than raising an exception.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_crash_event(CrashReport report) {
  auto client = HttpClient::build({.connect_timeout = std::chrono::seconds(1), .total_timeout = std::chrono::seconds(3)});
  // No client, no report: nothing is retried.
  if (!client) return;
  HttpRequest request;
  request.method = "POST";
  request.url = report.api_url + "/telemetry/events";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = crash_report_body(report);
  (void)(*client)->send(request);
}

}  // namespace pordavix::desktop
