// link: pordavix_desktop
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

namespace pordavix::desktop {
namespace {

// A one-request-per-connection HTTP server on 127.0.0.1 that records each request's head and
// body and answers with a fixed response (or never, when `answer` is empty).
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : open_) ::close(c);
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || req.size() < need) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        if (auto end = req.find("\r\n\r\n"); end != std::string::npos && need == std::string::npos) {
          std::size_t body = 0;
          std::string lower = req.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          if (auto cl = lower.find("content-length:"); cl != std::string::npos) body = std::stoul(lower.substr(cl + 15));
          need = end + 4 + body;
        }
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      if (answer_.empty()) {
        open_.push_back(c);  // never answered
        continue;
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    }
  }
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
};

// The header lines of a recorded request, without the request line.
std::vector<std::string> header_names(const std::string& request) {
  std::vector<std::string> names;
  auto head = request.substr(0, request.find("\r\n\r\n"));
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    auto next = head.find("\r\n", pos + 2);
    auto line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    names.push_back(line.substr(0, line.find(':')));
    pos = next;
  }
  return names;
}

TEST(DeskHttpClient, SendsOnlyTheCallersHeaders) {
  LoopbackServer server("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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
  EXPECT_TRUE(reqs[0].starts_with("POST /telemetry/events HTTP/1.1\r\n"));
  EXPECT_EQ(header_names(reqs[0]), (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
  EXPECT_TRUE(reqs[0].ends_with("\r\n\r\n" + std::string(2000, 'x')));
  EXPECT_TRUE(reqs[1].starts_with("GET /me HTTP/1.1\r\n"));
  EXPECT_EQ(header_names(reqs[1]), (std::vector<std::string>{"Host"}));
}

TEST(DeskHttpClient, RedirectsAreReturnedUnchanged) {
  LoopbackServer server("HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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

  LoopbackServer silent("");
  auto client = HttpClient::build(HttpClientSettings{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
  HttpRequest get;
  get.url = silent.url("/slow");
  auto r = (*client)->send(get);
  ASSERT_FALSE(r);
  // A request's own limit replaces the client's.
  get.timeout = std::chrono::milliseconds(200);
  EXPECT_FALSE((*client)->send(get));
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
