// link: pordavix_desktop pordavix_test_api_server
// The crash report against a local API server: one POST with the body in byte order, whatever
// the answer; no redirect followed; a silent server left after the time limit; an address that
// leads nowhere.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/src/crash_report.hpp"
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

TEST(DeskCrashReport, AddressesThatLeadNowhereEndQuietly) {
  std::string closed_port;
  {
    ApiServer gone;
    closed_port = gone.base_url();
  }
  for (const auto& url : {closed_port, std::string("not a url"), std::string("ftp://127.0.0.1:1"), std::string()})
    send_crash_event(report_to(url));
}

}  // namespace
}  // namespace pordavix::desktop
