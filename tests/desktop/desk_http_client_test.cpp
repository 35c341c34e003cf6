// link: pordavix_desktop pordavix_test_api_server
// The HTTP client against a real server on loopback: the headers it sends, redirects returned
// unchanged or followed by the policy, its time limits, what counts as an answer (a cut body is
// one, a cut head is not), the body cap, and addresses refused before anything is looked up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "desktop/src/http_client.hpp"
#include "support/api_server.hpp"

namespace pordavix::desktop {
namespace {

using test::ApiReply;
using test::ApiServer;

std::vector<std::string> header_names(const test::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  return names;
}

TEST(DeskHttpClient, SendsOnlyTheCallersHeaders) {
  ApiServer server;
  server.set_fallback(ApiReply::empty(204));
  auto client = HttpClient::build();
  ASSERT_TRUE(client);
  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/telemetry/events");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string(2000, 'x');  // large enough that curl would ask for 100-continue
  auto r = (*client)->send(post);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 204);

  HttpRequest get;
  get.url = server.url("/me");
  ASSERT_TRUE((*client)->send(get));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/telemetry/events");
  EXPECT_EQ(header_names(reqs[0]), (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
  EXPECT_EQ(reqs[0].body, std::string(2000, 'x'));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/me");
  EXPECT_EQ(header_names(reqs[1]), (std::vector<std::string>{"Host"}));
}

TEST(DeskHttpClient, RedirectsAreReturnedUnchanged) {
  ApiServer server;
  server.set_fallback(ApiReply::redirect(301, "/elsewhere"));
  auto client = HttpClient::build();
  HttpRequest get;
  get.url = server.url("/auth/start");
  auto r = (*client)->send(get);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), std::pair<std::string, std::string>{"Location", "/elsewhere"}),
            r->headers.end());
}

TEST(DeskHttpClient, DefaultSettingsAndTheTimeLimit) {
  const TransferPolicy defaults;
  EXPECT_EQ(defaults.connect_timeout, std::chrono::seconds(8));
  EXPECT_EQ(defaults.total_timeout, std::chrono::seconds(12));
  EXPECT_EQ(defaults.max_redirects, 0);

  ApiServer silent;
  silent.set_fallback(ApiReply::never());
  TransferPolicy quick;
  quick.connect_timeout = std::chrono::milliseconds(500);
  quick.total_timeout = std::chrono::milliseconds(300);
  auto client = HttpClient::build(quick);
  HttpRequest get;
  get.url = silent.url("/slow");
  auto r = (*client)->send(get);
  ASSERT_FALSE(r);
  // A request's own limit replaces the client's.
  get.timeout = std::chrono::milliseconds(200);
  EXPECT_FALSE((*client)->send(get));
}

TEST(DeskHttpClient, HttpsTrustsTheGivenCertificatesOnly) {
  ApiServer server(ApiServer::Scheme::https);
  server.set_fallback(ApiReply::json(200, "{}"));
  HttpRequest get;
  get.url = server.url("/releases/latest-windows.json");

  TransferPolicy trust;
  trust.ca_file = ApiServer::ca_file();
  auto trusting = *HttpClient::build(trust);
  auto r = trusting->send(get);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  get.url = "https://localhost:" + std::to_string(server.port()) + "/";
  EXPECT_TRUE(trusting->send(get));

  // Without the test CA the server's certificate is refused before any request is made.
  EXPECT_FALSE((*HttpClient::build())->send(get));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(DeskHttpClient, ConnectionRefusedIsAnError) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  ::close(fd);  // bound, never listened: nothing answers on it
  auto client = HttpClient::build();
  HttpRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_FALSE((*client)->send(get));
}

// What the callers tell apart: an answer, also one whose body did not arrive whole, from no
// answer at all.
TEST(DeskHttpClient, AnsweredOrNot) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    ApiReply reply;
    std::optional<BodyFailure> body_failure;  // for an answer
    std::optional<HttpErrorKind> error;       // for no answer
    std::optional<std::string_view> body = std::nullopt;  // what must have arrived, when it is known
  };
  ApiReply late = ApiReply::json(200, "{}");
  late.delay = 3s;
  ApiReply slow_start = ApiReply::json(200, R"({"ok":1})");
  slow_start.delay = 200ms;
  const Case cases[] = {
      {"cut body", ApiReply::cut_body(200, std::string(100, 'a'), 8), BodyFailure::cut, std::nullopt, "aaaaaaaa"},
      {"cut body of a 500", ApiReply::cut_body(500, std::string(100, 'a'), 8), BodyFailure::cut, std::nullopt,
       "aaaaaaaa"},
      {"cut status line", ApiReply::cut_head(8), std::nullopt, HttpErrorKind::unanswered},
      {"cut head", ApiReply::cut_head(40), std::nullopt, HttpErrorKind::unanswered},
      {"reset before any byte", ApiReply::reset(), std::nullopt, HttpErrorKind::unanswered},
      {"closed before any byte", ApiReply::close(), std::nullopt, HttpErrorKind::unanswered},
      {"first byte after the time limit", late, std::nullopt, HttpErrorKind::timed_out},
      {"slow first byte within the limit", slow_start, std::nullopt, std::nullopt, R"({"ok":1})"},
      {"body a byte at a time past the limit", ApiReply::trickle(200, std::string(40, 'b'), 100ms),
       BodyFailure::timed_out, std::nullopt},
      {"announced body over the cap", ApiReply::huge(200, 1'000'000), BodyFailure::too_large, std::nullopt, ""},
      {"unannounced body over the cap", ApiReply::huge(200, 1'000'000, false), BodyFailure::too_large, std::nullopt,
       ""},
  };
  TransferPolicy policy;
  policy.total_timeout = 1500ms;
  policy.max_body_bytes = 4096;
  auto client = *HttpClient::build(policy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiServer api;
    api.set_fallback(c.reply);
    HttpRequest get;
    get.url = api.url("/me");
    const auto r = client->send(get);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.reply.status);
    EXPECT_EQ(r->body_failure, c.body_failure);
    EXPECT_LE(r->body.size(), policy.max_body_bytes);
    if (c.body) {
      EXPECT_EQ(r->body, *c.body);
    }
  }
}

// A body grows in pieces allocated once: on its way to the cap it never holds more than the cap
// (a string doubling its capacity would pass it), it takes the cap's last byte and refuses the
// next, and it comes out as it arrived.
TEST(DeskHttpClient, ABodyHoldsNoMoreThanItsCap) {
  constexpr std::uint64_t cap = 5 * 1024 * 1024 + 1000;
  BodyBuffer body(cap);
  std::string arrived;
  std::string chunk(4000, '\0');
  for (int i = 0;; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<char>('a' + i % 26));
    if (!body.append(chunk)) break;
    arrived += chunk;
    ASSERT_LE(body.reserved_bytes(), cap) << "after " << arrived.size() << " bytes";
  }
  ASSERT_EQ(body.size(), arrived.size());
  ASSERT_GT(arrived.size() + chunk.size(), cap) << "refused before the cap";
  const std::string last(cap - arrived.size(), 'z');
  EXPECT_TRUE(body.append(last));
  arrived += last;
  EXPECT_FALSE(body.append("z"));
  EXPECT_LE(body.reserved_bytes(), cap);
  EXPECT_EQ(body.take(), arrived);
  EXPECT_EQ(body.size(), 0u);
  EXPECT_EQ(body.reserved_bytes(), 0u);
}

TEST(DeskHttpClient, AStallEndsTheRequest) {
  using namespace std::chrono_literals;
  ApiServer api;
  api.set_fallback(ApiReply::never());
  TransferPolicy policy;
  policy.stall_limit = 300ms;
  policy.total_timeout = 20s;
  HttpRequest get;
  get.url = api.url("/releases/latest-windows.json");
  const auto r = (*HttpClient::build(policy))->send(get);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::stalled);
}

// Names under ".invalid" never resolve: nothing is looked up, connected or sent for them, and
// the error is the client's own (curl's resolution failure would be `unanswered`).
TEST(DeskHttpClient, AddressesRefusedBeforeAnyLookup) {
  struct Case {
    const char* url;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {"https://api.pordavix.invalid/me", HttpErrorKind::invalid_host},
      {"https://updates.pordavix.INVALID./releases/latest-windows.json", HttpErrorKind::invalid_host},
      {"http://invalid/", HttpErrorKind::invalid_host},
      {"http://127.0.0.1:1/?x#y", HttpErrorKind::unanswered},  // a real address: tried, refused by the peer
      {"ftp://127.0.0.1/", HttpErrorKind::refused_address},
      {"file:///etc/passwd", HttpErrorKind::refused_address},
      {"not a url", HttpErrorKind::refused_address},
      {"", HttpErrorKind::refused_address},
  };
  auto client = *HttpClient::build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest get;
    get.url = c.url;
    const auto r = client->send(get);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text.find("pordavix"), std::string::npos) << "no address in the text: " << r.error().text;
  }
  EXPECT_TRUE(is_invalid_domain("a.b.invalid"));
  EXPECT_FALSE(is_invalid_domain("invalid.example"));
  EXPECT_FALSE(is_invalid_domain("notinvalid"));
}

TEST(DeskHttpClient, RedirectsFollowedByPolicyGoThroughTheSameChecks) {
  ApiServer api;
  api.route("GET", "/a", ApiReply::redirect(302, "/b"));
  api.route("GET", "/b", ApiReply::json(200, "{}"));
  api.route("GET", "/loop", ApiReply::redirect(302, "/loop"));
  api.route("GET", "/nowhere", ApiReply::redirect(302, "https://updates.pordavix.invalid/x"));
  api.route("GET", "/ftp", ApiReply::redirect(302, "ftp://127.0.0.1/x"));
  TransferPolicy policy;
  policy.max_redirects = 3;
  auto client = *HttpClient::build(policy);
  auto get = [&](std::string path) {
    HttpRequest r;
    r.url = api.url(path);
    r.headers = {{"Authorization", "Bearer t"}};
    return client->send(r);
  };
  const auto followed = get("/a");
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(api.requests_to("/b").at(0).header("Authorization"), std::nullopt) << "credentials stay behind";
  EXPECT_EQ(get("/loop").error().kind, HttpErrorKind::refused_redirect);
  EXPECT_EQ(api.requests_to("/loop").size(), 4u);
  EXPECT_EQ(get("/nowhere").error().kind, HttpErrorKind::invalid_host);
  EXPECT_EQ(get("/ftp").error().kind, HttpErrorKind::refused_redirect);
}

}  // namespace
}  // namespace pordavix::desktop
