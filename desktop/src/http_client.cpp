#include "desktop/src/http_client.hpp"

#include "desktop/src/curl_handles.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <mutex>

#include "base/text.hpp"

namespace pordavix::desktop {
namespace {

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

struct Collected {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Collected*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a 100 Continue, say) starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    c->headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  c->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

bool has_header(const HttpRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (base::ascii_iequal(n, name)) return true;
  }
  return false;
}


}  // namespace

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::build(HttpClientSettings settings,
                                                                          std::optional<std::string> ca_file) {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(g_curl_init)));
  return std::make_shared<HttpClient>(settings, std::move(ca_file));
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("could not create an HTTP request"));
  CURL* c = easy.get();

  // Headers: the caller's, and empty values that remove what curl would add by itself.
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    if (auto* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : request.headers) append(name + ": " + value);
  if (!has_header(request, "Accept")) append("Accept:");
  if (!has_header(request, "Expect")) append("Expect:");
  if (!has_header(request, "Content-Type")) append("Content-Type:");
  std::unique_ptr<curl_slist, ListDeleter> headers(list);

  Collected collected;
  const auto total = request.timeout.value_or(settings_.total_timeout);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (ca_file_) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collected);
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (auto rc = curl_easy_perform(c); rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(collected.headers);
  response.body = std::move(collected.body);
  return response;
}

}  // namespace pordavix::desktop
