#pragma once
// A local HTTP and HTTPS server that stands in for the online API (account, telemetry, crash
// reports, updates) in tests. It listens on 127.0.0.1 only, records every request (method,
// target, path, headers, body, arrival time) and answers from a script: per route, per request
// (a queue consumed first), or by a handler; an answer can be delayed, never come, be a closed
// or reset connection or a redirect, or misbehave on the wire: cut in its head or its body, sent
// a byte at a time, or a body of any size streamed without being held in memory.
//
//   pordavix::test::ApiServer api;                        // plain http
//   api.route("POST", "/telemetry/events", ApiReply::empty(204));
//   api.enqueue("GET", "/me", ApiReply::json(401, "{}"));  // the first GET /me only
//   setenv("PORDAVIX_API_URL", api.base_url().c_str(), 1);
//   ...
//   ASSERT_TRUE(api.wait_for_requests(2));
//   auto sent = api.requests_to("/telemetry/events");
//
// HTTPS: `ApiServer api(ApiServer::Scheme::https)` serves a certificate for "localhost",
// 127.0.0.1 and ::1, signed by a test CA made with OpenSSL when first needed (once per
// process). A client trusts it through `ApiServer::ca_file()` (a PEM file, e.g. curl's CAINFO).
//
// Python end-to-end tests use the executable `api_server` built from api_server_main.cpp
// (see tests/e2e/api_server.py), which serves the same scripts from JSON.
//
// Requests are read on one thread per connection; handlers run there, outside every lock of the
// server. HTTP/1.1 keep-alive is honoured. The destructor stops everything: delayed and
// never-answered connections are closed and every thread is joined.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pordavix::test {

struct ApiReply {
  enum class Action {
    answer,        // send the response after `delay`
    never_answer,  // read the request, then keep the connection open and silent until the server stops
    close,         // close the connection after `delay` without sending anything
    reset,         // reset the connection (TCP RST) after `delay` without sending anything
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;
  std::chrono::milliseconds delay{0};  // before the first byte
  Action action = Action::answer;
  // Misbehaviours of an answer; any of them writes it by hand and closes the connection after it.
  std::optional<std::size_t> cut_in_head;  // only this many bytes of the head are sent
  std::optional<std::size_t> cut_in_body;  // the head (announcing the whole body), this many body bytes
  std::chrono::milliseconds byte_interval{0};  // the head at once, then every body byte this long apart
  std::uint64_t generated_body = 0;  // this many bytes of "x" after `body`, streamed in chunks
  bool announce_length = true;       // false: no Content-Length; the body ends with the connection

  // This status with an empty body.
  [[nodiscard]] static ApiReply empty(int status);
  // `body` with "Content-Type: application/json".
  [[nodiscard]] static ApiReply json(int status, std::string body);
  // A redirect to `location` (301, 302, 307...).
  [[nodiscard]] static ApiReply redirect(int status, std::string location);
  [[nodiscard]] static ApiReply never();
  [[nodiscard]] static ApiReply close();
  [[nodiscard]] static ApiReply reset();
  // A 200 whose head is cut after `bytes` bytes.
  [[nodiscard]] static ApiReply cut_head(std::size_t bytes);
  // `status` announcing `body` whole, of which only `sent` bytes come before the connection closes.
  [[nodiscard]] static ApiReply cut_body(int status, std::string body, std::size_t sent);
  // `body` under `status`: the head at once, then one byte of the body every `every`.
  [[nodiscard]] static ApiReply trickle(int status, std::string body, std::chrono::milliseconds every);
  // A body of `bytes` bytes, with or without its length announced.
  [[nodiscard]] static ApiReply huge(int status, std::uint64_t bytes, bool announce_length = true);
  // Whether the answer is written by hand (one of the misbehaviours above).
  [[nodiscard]] bool misbehaves() const;
  // From the JSON form the executable reads:
  //   {"status":200, "headers":{"Name":"value"} or [["Name","value"]], "body":"text" or
  //    "json":<any value, written compactly>, "redirect":"url" (status 302 unless given),
  //    "delay_ms":0, "action":"answer" | "never" | "close" | "reset", "cut_in_head":N,
  //    "cut_in_body":N, "byte_interval_ms":N, "generated_body":N, "announce_length":true}
  // Every key is optional. Fails with a message for a value of the wrong type.
  [[nodiscard]] static std::optional<ApiReply> from_json(const nlohmann::json& j, std::string* error = nullptr);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::chrono::steady_clock::time_point received_at;

  // The first header of that name (case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // {"method","target","path","headers":[[name,value]...],"body"} (a body that is not UTF-8 is
  // written with replacement characters).
  [[nodiscard]] nlohmann::json to_json() const;
};

class ApiServer {
 public:
  enum class Scheme { http, https };
  using Handler = std::function<ApiReply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 on a free port. Throws std::runtime_error when it cannot.
  explicit ApiServer(Scheme scheme = Scheme::http);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] Scheme scheme() const { return scheme_; }
  // "127.0.0.1:PORT".
  [[nodiscard]] std::string host() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a final "/".
  [[nodiscard]] std::string base_url() const;
  // base_url() + path.
  [[nodiscard]] std::string url(std::string_view path) const;
  // The test CA's certificate (PEM) that the https server's certificate is signed with; made on
  // first use, removed when the process ends.
  [[nodiscard]] static std::string ca_file();

  // Script. A request takes the first queued reply whose method and path match; else the route
  // with its method and path, else a route with method "*" and its path; else the fallback
  // (404 with an empty body unless set). Paths match exactly, without the query. A later call
  // for the same method and path replaces the route.
  void route(std::string method, std::string path, ApiReply reply);
  void route(std::string method, std::string path, Handler handler);
  void enqueue(std::string method, std::string path, ApiReply reply);
  void set_fallback(ApiReply reply);

  // Recorded requests, oldest first.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const;
  [[nodiscard]] std::size_t request_count() const;
  // Waits until at least n requests have been recorded; false on time-out.
  [[nodiscard]] bool wait_for_requests(std::size_t n,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();
  // Called on the connection's thread for every request as it is recorded.
  void on_request(std::function<void(const RecordedRequest&)> observer);

  // Stops listening, closes every connection (delayed and never-answered ones too) and joins
  // every thread. The destructor calls it; later calls do nothing.
  void stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  struct Queued {
    std::string method;
    std::string path;
    ApiReply reply;
  };
  struct Connection {
    std::thread thread;
    bool done = false;
  };
  class Tls;

  void accept_loop();
  void serve(int fd, Connection* self);
  // False when the connection is to be reset rather than shut down.
  template <class Stream>
  bool serve_requests(Stream& stream, int fd);
  template <class Stream>
  void write_by_hand(Stream& stream, const ApiReply& reply);
  ApiReply reply_for(const RecordedRequest& request);
  void record(const RecordedRequest& request);
  // Waits for `d` or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  void forget_socket(int fd);

  Scheme scheme_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<Tls> tls_;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<Queued> queue_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> observer_;
  std::vector<int> open_sockets_;
  std::list<Connection> connections_;
};

}  // namespace pordavix::test
