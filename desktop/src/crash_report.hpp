#pragma once
// The crash report: one "desktop_crashed" event that the watchdog posts to the telemetry
// endpoint when the desktop process crashed and an API base address was passed to it. Sent
// once with a client of its own, never retried, stored or logged; its outcome changes nothing.
#include <cstdint>
#include <string>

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

// POSTs the report to api_url + "/telemetry/events" (connect within 1 s, the whole request
// within 3 s, no redirects followed) and drops the outcome. Blocking: the watchdog runs it on a
// thread of its own.
void send_crash_event(CrashReport report);

}  // namespace pordavix::desktop
