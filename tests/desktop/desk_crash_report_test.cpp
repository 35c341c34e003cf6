// link: pordavix_desktop pordavix_test_api_server
// The crash report against a local API server: one POST with the body in byte order, whatever
// the answer; no redirect followed; a silent server left after the time limit; an address that
// leads nowhere.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/src/watchdog/crash_report.hpp"
#include "support/api_server.hpp"

namespace pordavix::desktop {
namespace {

using pordavix::test::ApiReply;
using pordavix::test::ApiServer;

CrashReport report_to(std::string api_url) {
  return {std::move(api_url), "inst-1", "0.1.8", "windows", "10.0.22631", "", "PX-WIN-HEAP-001", 0xC0000374};
}

TEST(DeskCrashReport, PostsOnceWhateverTheAnswer) {
  const struct {
    const char* name;
    ApiReply reply;
  } cases[] = {
      {"accepted", ApiReply::empty(204)},
      {"refused", ApiReply::json(500, "{}")},
      {"redirected", ApiReply::redirect(301, "/elsewhere")},
      {"cut off", ApiReply::close()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiServer api;
    api.route("POST", "/telemetry/events", c.reply);
    send_crash_event(report_to(api.base_url()));
    const auto sent = api.requests();
    ASSERT_EQ(sent.size(), 1u) << "sent once, no redirect followed, no retry";
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/telemetry/events");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(sent[0].body,
              R"({"app_version":"0.1.8","crash_code":"PX-WIN-HEAP-001","crash_exit_code":"0xC0000374",)"
              R"("desktop_os":"windows","desktop_os_version":"10.0.22631","event":"desktop_crashed",)"
              R"("installation_id":"inst-1","language":""})");
  }
}

TEST(DeskCrashReport, ASilentServerIsLeftAfterThreeSeconds) {
  ApiServer api;
  api.route("POST", "/telemetry/events", ApiReply::never());
  const auto start = std::chrono::steady_clock::now();
  send_crash_event(report_to(api.base_url()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(api.request_count(), 1u);
  // The report's own limit, not the shared client's 12 s.
  EXPECT_GE(took, std::chrono::milliseconds(2'900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Whatever the address, the report ends by itself: refused before anything is sent when it is no
// http(s) address or names a host under ".invalid" (nothing is looked up), or unanswered.
TEST(DeskCrashReport, AddressesThatLeadNowhereEndQuietly) {
  std::string closed_port;
  {
    ApiServer gone;
    closed_port = gone.base_url();
  }
  const struct {
    std::string url;
    HttpErrorKind kind;
  } cases[] = {
      {closed_port, HttpErrorKind::unanswered},
      {"not a url", HttpErrorKind::refused_address},
      {"ftp://127.0.0.1:1", HttpErrorKind::refused_address},
      {"", HttpErrorKind::refused_address},
      {"https://api.pordavix.invalid", HttpErrorKind::invalid_host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto outcome = post_crash_report(report_to(c.url));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    send_crash_event(report_to(c.url));  // and the watchdog's call returns
  }
}

// The answer is not read: an endless body is cut at the cap and the report still counts as taken.
TEST(DeskCrashReport, AHugeAnswerIsNotReceived) {
  ApiServer api;
  api.route("POST", "/telemetry/events", ApiReply::huge(200, 1'000'000'000, false));
  const auto outcome = post_crash_report(report_to(api.base_url()));
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->status, 200);
  EXPECT_LE(outcome->body.size(), kTelemetryAnswerBytes);
  EXPECT_TRUE(telemetry_accepted(outcome));
}

}  // namespace
}  // namespace pordavix::desktop
