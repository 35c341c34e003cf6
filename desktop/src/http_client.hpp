#pragma once
// The HTTP client that the desktop shares for its account and telemetry requests (libcurl).
// It follows no redirect (a 3xx answer is returned as it is) and adds no header of its own: no
// user agent, no Accept, no Expect and no default content type. A request carries only the
// headers its caller gives, besides those HTTP itself needs (Host, Content-Length).
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pordavix::desktop {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  // Replaces the client's total time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{8'000};
  std::chrono::milliseconds total_timeout{12'000};  // from connecting to the end of the body
};

class HttpClient {
 public:
  // Fails with curl's text when the library cannot be set up.
  // `ca_file`: a PEM file of the certificates that https servers must chain to, in place of the
  // system's (a test CA).
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> build(
      HttpClientSettings settings = {}, std::optional<std::string> ca_file = std::nullopt);

  // Sends the request and waits for the whole answer. Blocking: call it from a blocking thread.
  // The error is curl's text (connection refused, time-out, ...). Any status is a response.
  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;

  [[nodiscard]] const HttpClientSettings& settings() const { return settings_; }

  explicit HttpClient(HttpClientSettings settings, std::optional<std::string> ca_file = std::nullopt)
      : settings_(settings), ca_file_(std::move(ca_file)) {}

 private:
  HttpClientSettings settings_;
  std::optional<std::string> ca_file_;
};

}  // namespace pordavix::desktop
