// link: pordavix_desktop pordavix_test_api_server
// The shared HTTP client against a real server on loopback: the headers it sends, redirects
// returned unchanged, and its time limit.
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
  ASSERT_TRUE(r) << r.error();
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
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), std::pair<std::string, std::string>{"Location", "/elsewhere"}),
            r->headers.end());
}

TEST(DeskHttpClient, DefaultSettingsAndTheTimeLimit) {
  const HttpClientSettings defaults;
  EXPECT_EQ(defaults.connect_timeout, std::chrono::seconds(8));
  EXPECT_EQ(defaults.total_timeout, std::chrono::seconds(12));

  ApiServer silent;
  silent.set_fallback(ApiReply::never());
  HttpClientSettings quick;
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

  auto trusting = *HttpClient::build({}, ApiServer::ca_file());
  auto r = trusting->send(get);
  ASSERT_TRUE(r) << r.error();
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

}  // namespace
}  // namespace pordavix::desktop
