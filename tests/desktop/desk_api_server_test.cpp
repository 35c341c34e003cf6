// link: pordavix_desktop pordavix_test_api_server
// The local API test server that the account, telemetry, watchdog and updater tests stand on:
// which reply a request gets, and the replies that are no answer at all.
#include <gtest/gtest.h>

#include "desktop/src/http_client.hpp"
#include "support/api_server.hpp"

namespace pordavix::desktop {
namespace {

using namespace std::chrono_literals;
using test::ApiReply;
using test::ApiServer;

// Builds a new client for each request with a 5 s default limit; the result is empty when no
// answer arrived.
HttpResult send(const ApiServer& server, std::string method, std::string target,
                std::chrono::milliseconds timeout = 5s) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = server.url(target);
  r.timeout = timeout;
  return (*HttpClient::build())->send(r);
}

// A queued reply for the method and path is used once and wins over routes; after it comes an
// exact-method route, then a "*" route, and otherwise the 404 fallback.
TEST(ApiServer, QueueThenRouteThenAnyMethodThenFallback) {
  ApiServer server;
  server.route("GET", "/me", ApiReply::json(200, R"({"id":1})"));
  server.route("*", "/me", ApiReply::empty(405));
  server.enqueue("GET", "/me", ApiReply::json(401, "{}"));
  // A handler route builds its reply from the recorded request; the lookup finds the header sent
  // as "X-Tag" under "x-tag", and "-" stands in when it is missing.
  server.route("POST", "/echo", [](const test::RecordedRequest& r) {
    ApiReply reply;
    reply.body = r.body + "|" + r.header("x-tag").value_or("-");
    return reply;
  });

  EXPECT_EQ(send(server, "GET", "/me")->status, 401);  // the queued reply, once
  auto me = send(server, "GET", "/me?fields=all");     // the query does not take part
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(me->body, R"({"id":1})");
  // There is no DELETE route, so the "*" route answers.
  EXPECT_EQ(send(server, "DELETE", "/me")->status, 405);
  EXPECT_EQ(send(server, "GET", "/other")->status, 404);

  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/echo");
  post.headers = {{"X-Tag", "t"}};
  post.body = "hello";
  EXPECT_EQ((*HttpClient::build())->send(post)->body, "hello|t");

  // Five requests: three to /me, one to /other and the POST; target keeps the query, path drops
  // it.
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[1].target, "/me?fields=all");
  EXPECT_EQ(recorded[1].path, "/me");
  EXPECT_EQ(server.requests_to("/echo").at(0).body, "hello");
}

TEST(ApiServer, DelaysSilenceAndClosedConnections) {
  ApiServer server;
  auto delayed = ApiReply::json(200, "{}");
  delayed.delay = 300ms;
  server.route("GET", "/slow", delayed);
  server.route("GET", "/never", ApiReply::never());
  server.route("GET", "/close", ApiReply::close());
  server.route("GET", "/moved", ApiReply::redirect(307, "https://example.invalid/x"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(server, "GET", "/slow")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The server still waits 300 ms, so a 100 ms limit leaves no answer, yet the request is
  // recorded.
  EXPECT_FALSE(send(server, "GET", "/slow", 100ms));  // the client gives up first
  EXPECT_FALSE(send(server, "GET", "/never", 200ms));
  EXPECT_FALSE(send(server, "GET", "/close"));
  auto moved = send(server, "GET", "/moved");
  EXPECT_EQ(moved->status, 307);
  // The two /slow calls, /never, /close and /moved make five; the 307 came back as an answer and
  // its location was not visited.
  EXPECT_EQ(server.request_count(), 5u);
  // A count already reached returns true at once; a sixth request never comes within 50 ms.
  EXPECT_TRUE(server.wait_for_requests(5, 0ms));
  EXPECT_FALSE(server.wait_for_requests(6, 50ms));
  // The destructor ends the never-answered and delayed connections.
}

TEST(ApiServer, RepliesFromJson) {
  auto r = ApiReply::from_json(nlohmann::json::parse(
      R"({"status":503,"headers":[["Retry-After","1"]],"json":{"a":1},"delay_ms":5,"action":"close"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"},
                                                                         {"Content-Type", "application/json"}}));
  EXPECT_EQ(r->delay, 5ms);
  EXPECT_EQ(r->action, ApiReply::Action::close);
  auto moved = ApiReply::from_json(nlohmann::json::parse(R"({"redirect":"/x"})"));
  // A redirect without a status defaults to 302.
  EXPECT_EQ(moved->status, 302);
  std::string error;
  // A status given as text is rejected and the error message is filled.
  EXPECT_FALSE(ApiReply::from_json(nlohmann::json::parse(R"({"status":"200"})"), &error));
  EXPECT_FALSE(error.empty());
  // An unknown action is rejected too, here without an error string to fill.
  EXPECT_FALSE(ApiReply::from_json(nlohmann::json::parse(R"({"action":"later"})")));
}

}  // namespace
}  // namespace pordavix::desktop
