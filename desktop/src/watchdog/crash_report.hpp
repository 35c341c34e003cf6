#pragma once
// The crash report: one "desktop_crashed" event that the watchdog posts to the telemetry
// endpoint when the desktop process crashed and an API base address was passed to it. Sent
// once with a client of its own, never retried, stored or logged; its outcome changes nothing.
#include <chrono>
#include <cstdint>
#include <string>

#include "desktop/src/telemetry/telemetry_context.hpp"

namespace pordavix::desktop {

// What the report thread gets: copies of everything it sends.
struct CrashReport {
  std::string api_url;
  std::string installation_id;
  std::string app_version;
  std::string desktop_os;
  std::string desktop_os_version;
  std::string language;
  std::string crash_code;
  std::uint32_t exit_code = 0;
};

// The request body: compact JSON, every value a string, keys in ascending byte order.
[[nodiscard]] std::string crash_report_body(const CrashReport& report);

// The report's own client: connect within 1 s, the whole request within 3 s, no redirect
// followed.
[[nodiscard]] inline TransferPolicy crash_report_policy() {
  TransferPolicy policy;
  policy.connect_timeout = std::chrono::seconds(1);
  policy.total_timeout = std::chrono::seconds(3);
  return policy;
}

// POSTs the report to api_url + "/telemetry/events" with a client of its own and returns what
// came of it. Blocking.
[[nodiscard]] HttpResult post_crash_report(const CrashReport& report);

// `post_crash_report`, its outcome dropped: the watchdog runs it on a thread of its own.
void send_crash_event(CrashReport report);

}  // namespace pordavix::desktop
