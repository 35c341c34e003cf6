// link: pordavix_desktop pordavix_test_api_server
// Desktop telemetry: the context that names the installation, the bytes of an event body, and
// posting one event to a real server on loopback (only a 2xx answer counts, within 3 s).
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "desktop/src/telemetry/telemetry.hpp"
#include "support/api_server.hpp"

namespace pordavix::desktop {
namespace {

using namespace std::chrono_literals;
using test::ApiReply;
using test::ApiServer;

// Returns a TelemetrySystem whose two callables give back the same captured results on every call.
// This lets a test fix the OS version and the language list without touching the platform layer.
TelemetrySystem fixed_system(platform::PlatformResult<platform::OsVersion> version,
                             platform::PlatformResult<std::vector<std::string>> languages) {
  return TelemetrySystem{[version] { return version; }, [languages] { return languages; }};
}

// Each case pairs the system's answers with the expected context. A failed version call gives
// "Unknown". The language is the first list entry, and "und" replaces it when the list is empty,
// the call fails, or that first entry is blank or whitespace. The fifth case shows that a blank
// first entry is not passed over for "de-DE". desktop_os is "windows" in every case.
TEST(TelemetryContext, SystemFactsOrTheirPlaceholders) {
  // One failure value fills both fields, because a std::unexpected converts into a PlatformResult
  // of any value type.
  const auto unavailable = std::unexpected(platform::hresult_error(platform::E_FAIL_HR));
  struct Case {
    platform::PlatformResult<platform::OsVersion> version;
    platform::PlatformResult<std::vector<std::string>> languages;
    std::string os_version;
    std::string language;
  } cases[] = {
      {platform::OsVersion{10, 0, 22631}, std::vector<std::string>{"ko-KR", "en-US"}, "10.0.22631", "ko-KR"},
      {unavailable, std::vector<std::string>{"pt-BR"}, "Unknown", "pt-BR"},
      {platform::OsVersion{6, 3, 9600}, std::vector<std::string>{}, "6.3.9600", "und"},
      {platform::OsVersion{10, 0, 1}, std::vector<std::string>{" \t"}, "10.0.1", "und"},
      {platform::OsVersion{10, 0, 1}, std::vector<std::string>{"", "de-DE"}, "10.0.1", "und"},
      {platform::OsVersion{10, 0, 1}, unavailable, "10.0.1", "und"},
  };
  for (const auto& c : cases) {
    auto context = build_telemetry_context("id-1", "0.1.8", fixed_system(c.version, c.languages));
    EXPECT_EQ(context, (TelemetryContext{"id-1", "0.1.8", "windows", c.os_version, c.language}));
  }
}

// Without an injected system, build_telemetry_context asks the platform layer. The emulated
// version is what it reports, and once the emulation is cleared it falls back to "Unknown". The
// second call also leaves the emulation off for later tests.
TEST(TelemetryContext, ThePlatformLayerByDefault) {
  platform::set_emulated_os_version(platform::OsVersion{10, 0, 26100});
  EXPECT_EQ(build_telemetry_context("i", "v").desktop_os_version, "10.0.26100");
  platform::set_emulated_os_version(std::nullopt);
  EXPECT_EQ(build_telemetry_context("i", "v").desktop_os_version, "Unknown");
}

// Keys are sorted by byte order, and a quote inside a value is written as \". membership_status
// appears only when a status is given; with nullopt the key is left out rather than written as
// null.
TEST(TelemetryBody, KeysInByteOrder) {
  const TelemetryContext context{"0f9c\"id", "0.1.8", "windows", "10.0.22631", "ko-KR"};
  EXPECT_EQ(desktop_event_body(context, "desktop_started", MembershipStatus::Member),
            R"({"app_version":"0.1.8","desktop_os":"windows","desktop_os_version":"10.0.22631",)"
            R"("event":"desktop_started","installation_id":"0f9c\"id","language":"ko-KR","membership_status":"member"})");
  EXPECT_EQ(desktop_event_body(context, "desktop_stopped", std::nullopt),
            R"({"app_version":"0.1.8","desktop_os":"windows","desktop_os_version":"10.0.22631",)"
            R"("event":"desktop_stopped","installation_id":"0f9c\"id","language":"ko-KR"})");
  EXPECT_EQ(membership_status_text(MembershipStatus::Guest), "guest");
  EXPECT_EQ(membership_status_text(MembershipStatus::Unknown), "unknown");
}

// Each test gets its own loopback server and an AuthState aimed at it. The context carries the
// same placeholders build_telemetry_context uses when the system facts are missing.
struct SendFixture : ::testing::Test {
  base::Runtime runtime{1, 2, "telemetry-test"};
  ApiServer api;
  AuthState auth{api.base_url(), *HttpClient::build()};
  const TelemetryContext context{"install-1", "0.1.8", "windows", "Unknown", "und"};

  // Runs send_desktop_event to completion on the runtime through block_on and unwraps its bool.
  // With bearer set, a freshly built AuthState sends nothing, as
  // NothingIsSentWithoutAnAddressOrWithoutTheAskedToken shows.
  bool send(std::string event, std::optional<MembershipStatus> membership = std::nullopt, bool bearer = false) {
    return *base::block_on(runtime.executor(), send_desktop_event(auth, context, std::move(event), membership, bearer,
                                                                  runtime.blocking_pool()));
  }
  // The destructor body shuts the runtime down before api and auth are destroyed.
  ~SendFixture() override { runtime.shutdown(); }
};

// Each reply is queued for exactly one request and checked in turn. Any status from 200 to 299 is
// accepted, a 301 is rejected rather than followed, and a closed or reset connection is rejected.
TEST_F(SendFixture, OnlyA2xxAnswerIsAccepted) {
  struct Case {
    ApiReply reply;
    bool accepted;
  } cases[] = {
      {ApiReply::empty(200), true},
      {ApiReply::empty(204), true},
      {ApiReply::empty(299), true},
      {ApiReply::redirect(301, api.url("/telemetry/events")), false},  // not followed
      {ApiReply::empty(404), false},
      {ApiReply::json(500, R"({"error":"x"})"), false},
      {ApiReply::close(), false},
      {ApiReply::reset(), false},
      // The answer's body is not read: cut or endless, the status decides.
      {ApiReply::cut_body(204, "", 0), true},
      {ApiReply::cut_body(200, std::string(100, 'x'), 8), true},
      {ApiReply::huge(200, 1'000'000'000), true},
      {ApiReply::huge(200, 1'000'000'000, false), true},
      {ApiReply::huge(500, 1'000'000'000, false), false},
  };
  for (const auto& c : cases) {
    api.enqueue("POST", "/telemetry/events", c.reply);
    EXPECT_EQ(send("desktop_started", MembershipStatus::Guest), c.accepted) << c.reply.status;
  }
  // One request each: nothing is retried, and the redirect was not followed.
  ASSERT_EQ(api.request_count(), std::size(cases));
  // Only the first request's shape is checked. It must be a JSON POST to /telemetry/events with no
  // Authorization and no User-Agent header, and its body must equal desktop_event_body for the
  // same arguments.
  const auto r = api.requests().front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/telemetry/events");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  EXPECT_EQ(r.body, desktop_event_body(context, "desktop_started", MembershipStatus::Guest));
}

// A telemetry answer is received up to 64 KiB; a longer one, announced or not, ends there.
TEST_F(SendFixture, AnAnswerIsReceivedUpToSixtyFourKiB) {
  const struct {
    std::uint64_t bytes;
    bool announced;
  } cases[] = {{64 * 1024, true}, {64 * 1024, false}, {64 * 1024 + 1, true}, {64 * 1024 + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << (c.announced ? " bytes, announced" : " bytes, unannounced"));
    api.enqueue("POST", "/telemetry/events", ApiReply::huge(200, c.bytes, c.announced));
    // Calls post_telemetry directly, so the received body can be seen instead of
    // send_desktop_event's yes or no. An oversize answer is still a successful request: the size
    // limit shows up only in body_failure.
    const auto r = post_telemetry(*auth.http, *auth.api_base_url, TelemetryPost{.body = "{}"});
    ASSERT_TRUE(r) << r.error().text;
    // The limit is inclusive. Exactly 65536 bytes arrive whole, while 65537 gives too_large and an
    // empty body.
    const bool within = c.bytes <= 64 * 1024;
    EXPECT_EQ(r->body_failure, within ? std::nullopt : std::optional(BodyFailure::too_large));
    EXPECT_EQ(r->body.size(), within ? c.bytes : 0u);
  }
}

// The 204 fallback would answer any request, yet no attempt reaches the server. This holds for the
// bearer request, and, once the address is removed, for a normal event and for
// send_desktop_stopped.
TEST_F(SendFixture, NothingIsSentWithoutAnAddressOrWithoutTheAskedToken) {
  api.set_fallback(ApiReply::empty(204));
  EXPECT_FALSE(send("desktop_login", std::nullopt, /*bearer=*/true));
  auth.api_base_url.reset();
  EXPECT_FALSE(send("desktop_started", MembershipStatus::Member));
  EXPECT_FALSE(*base::block_on(runtime.executor(), send_desktop_stopped(auth, context, runtime.blocking_pool())));
  EXPECT_EQ(api.request_count(), 0u);
}

// The server never answers. The 2900 ms lower bound leaves slack for timer rounding below the 3 s
// limit.
TEST_F(SendFixture, ASilentServerGivesFalseAfterThreeSeconds) {
  api.set_fallback(ApiReply::never());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(send("desktop_started", MembershipStatus::Unknown));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 12s);  // the 3 s limit, not the shared client's 12 s
}

}  // namespace
}  // namespace pordavix::desktop
