/*
 * An HTTP client over libcurl that follows redirects itself, so every hop's address is checked
 * against the TransferPolicy. HttpClient::send checks the first address, then loops: each hop is
 * one perform call with a fresh easy handle, the time left to a single deadline and the body cap;
 * a redirect target is checked, the method and headers adjusted, and sent as the next hop. Within
 * a hop, curl's callbacks fill a Transfer: on_header tracks status and headers, on_body fills a
 * BodyBuffer up to the cap, on_progress ends a stalled transfer.
 */
#include "desktop/src/http_client.hpp"

#include "desktop/src/curl_handles.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace pordavix::desktop {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kInvalidHostText = "Couldn't resolve host name: names under .invalid never resolve";
constexpr std::string_view kRefusedRedirectText = "a redirect led to an address that is not allowed";
constexpr std::string_view kTooManyRedirectsText = "too many redirects";

std::once_flag g_curl_once;
// The global init result is kept, so every later build answers the same failure.
CURLcode g_curl_init = CURLE_OK;

// What one hop of a request collects, and what its callbacks decided.
struct Transfer {
  CURL* easy = nullptr;
  std::optional<milliseconds> stall_limit;
  long status = 0;             // of the last status line
  bool head_complete = false;  // the headers of a final (not 1xx) answer have ended
  std::vector<std::pair<std::string, std::string>> headers;
  // Replaced by a buffer with the request's cap before the transfer starts.
  BodyBuffer body{0};
  bool too_large = false;
  bool stalled = false;
  // -1, so the first progress call always counts as progress.
  curl_off_t last_received = -1;
  // Set at creation, so a stall is measured from when the hop started until something arrives.
  base::Instant last_progress = base::MonoClock::now();
};

// Reads the three digits after the first space: "HTTP/2 204" gives 204, while "HTTP/1.1 20" or a
// line with no space gives 0.
long status_of_line(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 204"
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  line.remove_prefix(space + 1);
  long status = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + std::min<std::size_t>(line.size(), 3), status);
  return ec == std::errc() && end == line.data() + 3 ? status : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Any header line counts as progress for the stall check.
  t->last_progress = base::MonoClock::now();
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts a new set of headers.
    t->headers.clear();
    t->status = status_of_line(line);
    t->head_complete = false;
    return n;
  }
  // The blank line closes the head, but only a status of 200 or more makes it final, so the head
  // of a 100 Continue, or of an unreadable status line, does not count.
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->head_complete = true;
    return n;
  }
  const auto colon = line.find(':');
  // Lines without a colon are skipped.
  if (colon == std::string_view::npos) return n;
  // Leading spaces and tabs, and trailing CR, LF, spaces and tabs, are trimmed from the value; the
  // name is kept as sent.
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  curl_off_t announced = -1;
  // Checked only while the buffer is empty: a Content-Length over the cap refuses the body before
  // any of it is stored, e.g. cap 1000 with 5000 announced.
  const bool announced_too_large =
      t->body.size() == 0 && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced > 0 && static_cast<std::uint64_t>(announced) > t->body.max_bytes();
  if (announced_too_large || !t->body.append(std::string_view(data, n))) {
    // Nobody reads a body over the cap: what arrived of it is let go at once.
    t->too_large = true;
    t->body.clear();
    // Returning fewer bytes than given makes curl abort the transfer with a write error.
    return 0;
  }
  return n;
}

// Called by curl at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = base::MonoClock::now();
  // Any change in the received count, e.g. from 100 to 150 bytes, restarts the stall clock.
  if (received != t->last_received) {
    t->last_received = received;
    t->last_progress = now;
    return 0;
  }
  if (t->stall_limit && now - t->last_progress >= *t->stall_limit) {
    t->stalled = true;
    // A nonzero answer aborts the transfer; the stalled flag tells perform why.
    return 1;
  }
  return 0;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return base::ascii_iequal(h.first, name); });
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The address as the client will fetch it, or why it is refused.
std::expected<std::string, HttpError> checked_address(std::string_view text, const TransferPolicy& policy,
                                                      HttpErrorKind refusal) {
  const auto url = base::parse_url(text);
  // A redirect target always gets the same generic text; only the first address gets a text naming
  // what is wrong with it.
  if (!url) {
    return std::unexpected(HttpError{refusal, refusal == HttpErrorKind::refused_address
                                                  ? std::string("the address is not a URL")
                                                  : std::string(kRefusedRedirectText)});
  }
  if (std::find(policy.schemes.begin(), policy.schemes.end(), url->scheme) == policy.schemes.end()) {
    return std::unexpected(HttpError{refusal, refusal == HttpErrorKind::refused_address
                                                  ? fmt::format("the address does not use {}", join(policy.schemes, " or "))
                                                  : std::string(kRefusedRedirectText)});
  }
  // Names under .invalid are refused here with a resolve-style error instead of being handed to
  // curl; only domain hosts are checked.
  if (url->host_kind == base::UrlHostKind::domain && is_invalid_domain(url->host))
    return std::unexpected(HttpError{HttpErrorKind::invalid_host, std::string(kInvalidHostText)});
  // The normalized form: curl is given exactly the address that was checked.
  return url->href();
}

struct Hop {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One hop's answer, and where a redirect answer points (made absolute by curl).
struct HopAnswer {
  HttpResponse response;
  std::optional<std::string> redirect;
};

// One request without redirects: the answer (whole or not), or no answer.
std::expected<HopAnswer, HttpError> perform(const Hop& hop, const TransferPolicy& policy, milliseconds time_left,
                                            std::uint64_t max_bytes) {
  const CurlEasyPtr easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{HttpErrorKind::unanswered, "could not create an HTTP request"});
  CURL* c = easy.get();

  // Headers: the caller's, and empty values that remove what curl would add by itself.
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    // A failed append keeps the list built so far.
    if (auto* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : hop.headers) append(name + ": " + value);
  // Empty "Name:" lines stop curl adding its own Accept, Expect and Content-Type, unless the
  // caller set them (compared case-insensitively).
  if (!has_header(hop.headers, "Accept")) append("Accept:");
  if (!has_header(hop.headers, "Expect")) append("Expect:");
  if (!has_header(hop.headers, "Content-Type")) append("Content-Type:");
  // The list must outlive curl_easy_perform; this owner frees it when perform returns.
  const CurlListPtr headers(list);

  // t lives on this stack frame for the whole transfer; the callbacks receive its address.
  Transfer t;
  t.easy = c;
  t.body = BodyBuffer(max_bytes);
  t.stall_limit = policy.stall_limit;
  // Schemes {https, http} give "https,http"; curl refuses any other protocol.
  const std::string protocols = join(policy.schemes, ",");
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  // curl itself follows no redirect; send does, checking each target first.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout.count()));
  // At least 1 ms, since a timeout of 0 means no timeout to curl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(time_left.count(), 1)));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (policy.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, policy.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress callbacks are switched on only when a stall limit is set.
  if (policy.stall_limit) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (hop.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // POST, and any method with a body, sends the body with an explicit size, so it may be empty;
    // other methods are then set as a custom request, e.g. PUT with a body or DELETE without one.
    if (hop.method == "POST" || !hop.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
    }
    if (hop.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // An answer is a status line and headers up to their closing blank line; anything less (curl
  // takes a connection closed inside the head for the end of it) is no answer.
  if (!t.head_complete) {
    // A stall before the head was complete is reported as stalled rather than by curl's abort
    // code.
    if (t.stalled) return std::unexpected(HttpError{HttpErrorKind::stalled, "no data arrived within the stall limit"});
    const auto kind = rc == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::timed_out : HttpErrorKind::unanswered;
    return std::unexpected(
        HttpError{kind, rc == CURLE_OK ? std::string("the answer ended inside its head") : curl_easy_strerror(rc)});
  }
  HopAnswer answer;
  HttpResponse& response = answer.response;
  response.status = t.status;
  response.headers = std::move(t.headers);
  response.body = t.body.take();
  // A complete head with a failed transfer is still an answer, flagged by why the body ended: cap,
  // stall, timeout, or otherwise cut.
  if (rc != CURLE_OK) {
    if (t.too_large)
      response.body_failure = BodyFailure::too_large;
    else if (t.stalled)
      response.body_failure = BodyFailure::stalled;
    else if (rc == CURLE_OPERATION_TIMEDOUT)
      response.body_failure = BodyFailure::timed_out;
    else
      response.body_failure = BodyFailure::cut;
  }
  // Only a 3xx answer is asked for its target; a 3xx without one is handed back by send as it is.
  if (response.status >= 300 && response.status <= 399) {
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) answer.redirect = location;
  }
  return answer;
}

}  // namespace

bool BodyBuffer::append(std::string_view data) {
  // The first piece fits a small answer; each next one is twice the last, up to 1 MiB, and none
  // reaches past the cap.
  constexpr std::uint64_t kFirstPieceBytes = 16 * 1024;
  constexpr std::uint64_t kLargestPieceBytes = 1024 * 1024;
  // The whole piece is refused when it would pass the cap, keeping what was stored: with cap 100
  // and 90 stored, a 20-byte piece is refused.
  if (data.size() > max_bytes_ - size_) return false;
  while (!data.empty()) {
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      // With a 100 KiB cap, pieces request 16, 32, then 52 KiB (what is left of the cap), for 100
      // KiB in all.
      const std::uint64_t next = pieces_.empty() ? kFirstPieceBytes
                                                 : std::min<std::uint64_t>(pieces_.back().capacity() * 2,
                                                                           kLargestPieceBytes);
      pieces_.emplace_back().reserve(static_cast<std::size_t>(std::min(next, max_bytes_ - size_)));
    }
    auto& piece = pieces_.back();
    const auto n = std::min(data.size(), piece.capacity() - piece.size());
    piece.append(data.substr(0, n));
    size_ += n;
    data.remove_prefix(n);
  }
  return true;
}

// Sums capacities, that is, the memory held, which can exceed the stored size.
std::uint64_t BodyBuffer::reserved_bytes() const {
  std::uint64_t total = 0;
  for (const auto& piece : pieces_) total += piece.capacity();
  return total;
}

std::string BodyBuffer::take() {
  std::string out;
  // A single piece is moved out without copying.
  if (pieces_.size() == 1) {
    out = std::move(pieces_.front());
  } else {
    out.reserve(static_cast<std::size_t>(size_));
    for (auto& piece : pieces_) {
      out += piece;
      // Each piece's memory is freed once copied, so the body is not held twice in full.
      std::string().swap(piece);
    }
  }
  clear();
  return out;
}

void BodyBuffer::clear() {
  // Assigning {} destroys the pieces, freeing their strings, not just their contents.
  pieces_ = {};
  size_ = 0;
}

// Case-insensitive, with one trailing dot ignored: "Example.INVALID." and "invalid" match,
// "notinvalid" does not.
bool is_invalid_domain(std::string_view host) {
  std::string lower = base::ascii_lowercase(host);
  if (lower.ends_with('.')) lower.pop_back();
  return lower == "invalid" || lower.ends_with(".invalid");
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::build(TransferPolicy policy) {
  // curl_global_init runs once per process, on the first build, whatever its outcome.
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(g_curl_init)));
  return std::make_shared<HttpClient>(std::move(policy));
}

HttpResult HttpClient::send(const HttpRequest& request) const {
  // One deadline for all hops; a request's own timeout replaces the policy's.
  const auto deadline = base::MonoClock::now() + request.timeout.value_or(policy_.total_timeout);
  const std::uint64_t max_bytes = request.max_body_bytes.value_or(policy_.max_body_bytes);
  auto first = checked_address(request.url, policy_, HttpErrorKind::refused_address);
  if (!first) return std::unexpected(first.error());
  Hop hop{request.method, std::move(*first), request.headers, request.body};

  for (int redirects = 0;; ++redirects) {
    // Each hop gets only what is left of the deadline: a 3 s budget with 2.4 s spent before a
    // redirect leaves 600 ms for the next hop.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - base::MonoClock::now());
    if (left.count() <= 0) return std::unexpected(HttpError{HttpErrorKind::timed_out, "Timeout was reached"});
    auto answer = perform(hop, policy_, left, max_bytes);
    if (!answer) return std::unexpected(answer.error());
    // The answer is handed back as it is when redirects are off, it has no target, or its body did
    // not arrive whole, so a 3xx with a cut body is not followed.
    if (policy_.max_redirects == 0 || !answer->redirect || !answer->response.complete())
      return std::move(answer->response);
    // With max_redirects 2, two redirects are followed and the third redirect answer is refused.
    if (redirects >= policy_.max_redirects)
      return std::unexpected(HttpError{HttpErrorKind::refused_redirect, std::string(kTooManyRedirectsText)});
    auto next = checked_address(*answer->redirect, policy_, HttpErrorKind::refused_redirect);
    if (!next) return std::unexpected(next.error());
    // As browsers do: 303, and 301 or 302 after a POST, go on with GET; 307 and 308 repeat.
    const long status = answer->response.status;
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
      // Content-Type goes with the dropped body.
      std::erase_if(hop.headers, [](const auto& h) { return base::ascii_iequal(h.first, "Content-Type"); });
    }
    // Credentials are for the address they were given for.
    std::erase_if(hop.headers, [](const auto& h) { return base::ascii_iequal(h.first, "Authorization"); });
    // The next hop uses the normalized, checked form of the target.
    hop.url = std::move(*next);
  }
}

}  // namespace pordavix::desktop
