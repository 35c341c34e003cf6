#include "desktop/src/updater/update_client.hpp"

#include "desktop/src/curl_handles.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "desktop/src/updater/minisign.hpp"
#include "platform/system/exit_code.hpp"
#include "platform/system/shell_execute.hpp"

namespace pordavix::desktop::updater {
namespace {

// What one request may receive and which schemes it may be redirected to.
struct FetchRules {
  std::uint64_t max_bytes = 0;
  std::string too_large_text;
  std::chrono::milliseconds stall_limit{};
  const char* protocols = "http,https";
  std::string bad_redirect_text;
};

struct Fetched {
  long status = 0;
  std::string body;
};

struct Transfer {
  const FetchRules* rules = nullptr;
  CURL* easy = nullptr;
  std::string body;
  bool too_large = false;
  bool stalled = false;
  curl_off_t last_received = -1;
  base::Instant last_progress = base::MonoClock::now();
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto n = size * count;
  curl_off_t announced = -1;
  if (t->body.empty() && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced > 0 && static_cast<std::uint64_t>(announced) > t->rules->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->body.size() + n > t->rules->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Called by curl at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = base::MonoClock::now();
  if (received != t->last_received) {
    t->last_received = received;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress >= t->rules->stall_limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}


std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} milliseconds", d.count());
}

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

bool has_scheme(std::string_view url, std::initializer_list<std::string_view> allowed) {
  const auto scheme = scheme_of(url);
  if (url.substr(std::min(url.size(), scheme.size() + 1)).substr(0, 2) != "//") return false;
  return std::find(allowed.begin(), allowed.end(), scheme) != allowed.end();
}

std::expected<Fetched, std::string> fetch(const UpdaterOptions& options, const std::string& url, const char* accept,
                                          const FetchRules& rules) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("could not create an HTTP request"));
  CURL* c = easy.get();
  curl_slist* list = curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  const auto user_agent = updater_user_agent(options.current_version);

  Transfer transfer;
  transfer.rules = &rules;
  transfer.easy = c;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, rules.protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, rules.protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());

  const auto rc = curl_easy_perform(c);
  if (transfer.too_large) return std::unexpected(rules.too_large_text);
  if (transfer.stalled)
    return std::unexpected(
        fmt::format("The update server sent no data for {}; the request was abandoned", describe_duration(rules.stall_limit)));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return std::unexpected(rules.bad_redirect_text);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  Fetched fetched;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &fetched.status);
  fetched.body = std::move(transfer.body);
  return fetched;
}

std::string byte_limit_text(std::uint64_t bytes) {
  if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  return fmt::format("{} bytes", bytes);
}


}  // namespace

std::string updater_user_agent(std::string_view version) { return fmt::format("pordavix-updater/{}", version); }

std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 410: reason = "Gone"; break;
    case 413: reason = "Payload Too Large"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  return reason ? fmt::format("{} {}", status, reason) : fmt::format("{}", status);
}

std::expected<Updater, std::string> Updater::build(UpdaterOptions options) {
  if (options.endpoints.empty()) return std::unexpected(std::string(kNoEndpointsText));
  for (const auto& endpoint : options.endpoints) {
    if (!has_scheme(endpoint, {"https"})) return std::unexpected(std::string(kInsecureEndpointText));
  }
  const auto mode = parse_install_mode(options.install_mode);
  if (!mode) return std::unexpected(fmt::format("unknown install mode `{}`", options.install_mode));
  if (!options.env) options.env = &platform::process_environment();
  return Updater(std::move(options), *mode);
}

std::expected<std::optional<UpdateRelease>, std::string> Updater::check() const {
  const FetchRules rules{options_.max_manifest_bytes,
                         fmt::format("The release JSON from the remote is larger than the limit of {}",
                                     byte_limit_text(options_.max_manifest_bytes)),
                         options_.stall_limit, "https",
                         "The update endpoint redirected to an address that is not https"};
  std::string last_error(kNoReleaseJsonText);
  for (const auto& endpoint : options_.endpoints) {
    auto fetched = fetch(options_, endpoint, "application/json", rules);
    if (!fetched) {
      last_error = fetched.error();
      continue;
    }
    if (fetched->status == 204) return std::optional<UpdateRelease>();
    if (fetched->status < 200 || fetched->status > 299) {
      last_error = std::string(kNoReleaseJsonText);
      continue;
    }
    auto manifest = read_manifest(fetched->body);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    auto platform = select_platform(*manifest, options_.target, options_.installer_kind);
    if (!platform) return std::unexpected(platform.error());
    UpdateRelease release;
    release.version = manifest->version.to_string();
    release.parsed_version = std::move(manifest->version);
    release.notes = std::move(manifest->notes);
    release.pub_date = std::move(manifest->pub_date);
    release.url = std::move(platform->url);
    release.signature = std::move(platform->signature);
    return std::optional<UpdateRelease>(std::move(release));
  }
  return std::unexpected(last_error);
}

std::expected<std::string, std::string> Updater::download(const UpdateRelease& release) const {
  if (!has_scheme(release.url, {"http", "https"}))
    return std::unexpected(fmt::format("The update's download address must use http or https: `{}`", release.url));
  const FetchRules rules{options_.max_download_bytes,
                         fmt::format("The update download is larger than the limit of {}",
                                     byte_limit_text(options_.max_download_bytes)),
                         options_.stall_limit, "http,https",
                         "The update download was redirected to an address that is not http or https"};
  auto fetched = fetch(options_, release.url, "application/octet-stream", rules);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->status < 200 || fetched->status > 299)
    return std::unexpected(fmt::format("Download request failed with status: {}", status_text(fetched->status)));
  return std::move(fetched->body);
}

std::expected<void, std::string> Updater::install(std::string verified_bytes) const {
  auto package = unpack_installer(std::move(verified_bytes), options_.max_download_bytes);
  if (!package) return std::unexpected(package.error());
  const auto folder = platform::temp_dir(*options_.env);
  if (!folder) return std::unexpected(std::string("no private temporary folder for the installer"));
  const auto path = write_installer_file(*folder, *package);
  if (!path) return std::unexpected(path.error());

  platform::ShellExecuteCall call;
  call.verb = "open";
  call.show = platform::SW_SHOWNORMAL;
  if (package->format == PackageFormat::Msi) {
    call.file = msiexec_path(*options_.env);
    call.parameters = msi_installer_parameters(path->string(), mode_, options_.launch_arguments);
  } else {
    call.file = path->string();
    call.parameters = exe_installer_parameters(mode_, options_.launch_arguments);
  }
  if (auto launched = platform::shell_execute(call); !launched || *launched <= 32) {
    ::unlink(path->c_str());
    if (!launched) return std::unexpected(launched.error().message.empty() ? launched.error().display()
                                                                         : launched.error().message);
    return std::unexpected(fmt::format("the installer could not be started (error {})", *launched));
  }
  if (options_.exit_process)
    options_.exit_process(0);
  else
    platform::exit_process(0);  // the watchdog reads the code: a clean exit
  return {};
}

std::expected<void, std::string> Updater::download_and_install(const UpdateRelease& release) const {
  auto bytes = download(release);
  if (!bytes) return std::unexpected(bytes.error());
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  if (auto verified = verify_release_signature(data, release.signature, options_.pubkey); !verified)
    return std::unexpected(verified.error());
  return install(std::move(*bytes));
}

}  // namespace pordavix::desktop::updater
