#pragma once
// The one HTTP client of the desktop (libcurl): the account and telemetry requests, the crash
// report and the updater all send through it, each with the transfer policy of its kind.
//
// It adds no header of its own: no user agent, no Accept, no Expect and no default content
// type. A request carries only the headers its caller gives, besides those HTTP itself needs
// (Host, Content-Length).
//
// Every address is read with base::parse_url before anything is sent: only the policy's schemes
// are spoken, and a host under the reserved ".invalid" domain (which never resolves) is refused
// before any name lookup, so a build without real service hosts asks no resolver about them.
// Redirects are followed by the client itself (when the policy allows any), so that every hop
// goes through the same checks.
//
// The result keeps apart what the caller must tell apart: a request that got no answer (not
// sent, no connection, no complete status line and headers in time) is an `HttpError`; an
// answer is an `HttpResponse` with its status, also when its body could not be received whole
// (cut, over the size cap, stalled, out of time), which `body_failure` then says.
//
// Error texts never quote an address: a URL's path, query and fragment may carry secrets.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pordavix::desktop {

// The body cap of a request that names none.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 1024 * 1024;

// How one kind of request may go: its time limits, redirects, the size of its answer, its CA.
struct TransferPolicy {
  std::chrono::milliseconds connect_timeout{8'000};
  // From the start of the request to the end of the answer's body, redirects included.
  std::chrono::milliseconds total_timeout{12'000};
  // No byte of the answer for this long ends the request; none: only the total limit.
  std::optional<std::chrono::milliseconds> stall_limit{};
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // 0: a 3xx answer is returned as it is. Otherwise up to this many redirects are followed.
  int max_redirects = 0;
  // The schemes allowed for the address and for every redirect target ("http", "https").
  std::vector<std::string> schemes{"http", "https"};
  // A PEM file of the certificates that https servers must chain to, in place of the system's.
  std::optional<std::string> ca_file{};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  // Replace the policy's total time limit and body cap for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::uint64_t> max_body_bytes;
};

// Why an answer's body was not received whole.
enum class BodyFailure {
  cut,        // the connection ended or failed before the body was complete
  too_large,  // over the body cap (announced or received)
  stalled,    // no byte for the stall limit
  timed_out,  // the total time limit ran out
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // what arrived; nothing of a body over the cap
  std::optional<BodyFailure> body_failure;
  // Whether the whole body was received.
  [[nodiscard]] bool complete() const { return !body_failure.has_value(); }
};

// An answer's body as it arrives, held in pieces that are each allocated once and never grow: a
// body on its way to the cap holds at most the cap, and nothing received is copied while more
// arrives (a string that doubles its capacity would reach twice the cap, with a copy besides).
class BodyBuffer {
 public:
  explicit BodyBuffer(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // Appends `data`; false, keeping nothing of it, when the body would pass the cap.
  [[nodiscard]] bool append(std::string_view data);
  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::uint64_t max_bytes() const { return max_bytes_; }
  // The memory held: the capacities of the pieces.
  [[nodiscard]] std::uint64_t reserved_bytes() const;
  // The body as one string, each piece released as soon as it is copied; the buffer is left empty.
  [[nodiscard]] std::string take();
  // Releases everything received.
  void clear();

 private:
  std::uint64_t max_bytes_;
  std::uint64_t size_ = 0;
  std::vector<std::string> pieces_;
};

// Why a request got no answer.
enum class HttpErrorKind {
  refused_address,   // not an absolute URL, a scheme outside the policy: nothing was sent
  invalid_host,      // a host under ".invalid": nothing was looked up or sent
  refused_redirect,  // a redirect to an address that the policy refuses, or too many of them
  unanswered,        // no connection, TLS failure, reset, or no complete head in time
  stalled,           // no byte for the stall limit before the head was complete
  timed_out,         // the total time limit ran out before the head was complete
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::unanswered;
  std::string text;  // curl's text or the client's; never an address
};

using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpClient {
 public:
  // Fails with curl's text when the library cannot be set up.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> build(TransferPolicy policy = {});

  // Sends the request and waits for the answer, redirects included. Blocking: call it from a
  // blocking thread.
  [[nodiscard]] HttpResult send(const HttpRequest& request) const;

  [[nodiscard]] const TransferPolicy& policy() const { return policy_; }

  explicit HttpClient(TransferPolicy policy) : policy_(std::move(policy)) {}

 private:
  TransferPolicy policy_;
};

// Whether a host name lies under the reserved ".invalid" domain (RFC 6761), with or without a
// final dot, in any case.
[[nodiscard]] bool is_invalid_domain(std::string_view host);

}  // namespace pordavix::desktop
