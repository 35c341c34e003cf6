/*
 * Turns UpdaterOptions into an Updater that fetches a release manifest, downloads the offered
 * installer, checks its minisign signature and starts it through ShellExecute. build checks the
 * endpoints and the install mode once. check and download both go through fetch, which builds an
 * HTTP client from a TransferPolicy made for their FetchRules and turns each transfer failure into
 * a text for the user. download_and_install runs the steps in order: download,
 * verify_release_signature, the file-name and version binding, then install, which unpacks, writes
 * and launches the installer and ends the process. An Updater holds only its options and its
 * parsed install mode, and its const methods keep no state between calls.
 */
#include "desktop/src/updater/update_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "desktop/shell/url_opener.hpp"
#include "desktop/src/http_client.hpp"
#include "desktop/src/updater/minisign.hpp"
#include "platform/system/exit_code.hpp"
#include "platform/system/shell_execute.hpp"

namespace pordavix::desktop::updater {
namespace {

using std::chrono::milliseconds;

// What one kind of request (the manifest, the download) may receive, and its texts.
struct FetchRules {
  // max_bytes and deadline go into the transfer policy. fetch returns too_large_text and
  // bad_redirect_text unchanged when the size cap or the scheme rule is hit.
  std::uint64_t max_bytes = 0;
  std::string too_large_text;
  milliseconds deadline{};
  std::vector<std::string> schemes;
  std::string bad_redirect_text;
};

std::string describe_duration(milliseconds d) {
  // 60000 ms gives "60 seconds", and 1500 ms gives "1500 milliseconds".
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} milliseconds", d.count());
}

// The transfer policy of one kind of request: redirects followed (up to 10) only to the rules'
// schemes, the stall limit and the deadline of the options, the size cap, the test CA if any.
TransferPolicy policy_of(const UpdaterOptions& options, const FetchRules& rules) {
  TransferPolicy policy;
  policy.connect_timeout = kConnectTimeout;
  policy.total_timeout = rules.deadline;
  policy.stall_limit = options.stall_limit;
  policy.max_body_bytes = rules.max_bytes;
  policy.max_redirects = 10;
  policy.schemes = rules.schemes;
  policy.ca_file = options.ca_file;
  return policy;
}

// The answer of a GET with the component's headers, or the text of why there is none. An answer
// whose body did not arrive whole is a failure too.
std::expected<HttpResponse, std::string> fetch(const UpdaterOptions& options, const std::string& url,
                                               const char* accept, const FetchRules& rules) {
  // Each request builds a new client from the policy of its own rules, so the manifest limits and
  // the download limits never mix.
  auto client = HttpClient::build(policy_of(options, rules));
  if (!client) return std::unexpected(client.error());
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", accept}, {"User-Agent", updater_user_agent(options.current_version)}};
  // Both texts are built before sending, because both a request error and a body failure can need
  // them. The stall text shows the options' limit and the deadline text shows the rules' deadline,
  // for example "120 seconds" for the manifest.
  const std::string stalled = fmt::format("The update server sent no data for {}; the request was abandoned",
                                          describe_duration(options.stall_limit));
  const std::string late = fmt::format("The update server did not finish within {}; the request was abandoned",
                                       describe_duration(rules.deadline));
  auto answer = (*client)->send(request);
  if (!answer) {
    switch (answer.error().kind) {
      case HttpErrorKind::stalled: return std::unexpected(stalled);
      case HttpErrorKind::timed_out: return std::unexpected(late);
      case HttpErrorKind::refused_redirect: return std::unexpected(rules.bad_redirect_text);
      case HttpErrorKind::refused_address:
      case HttpErrorKind::invalid_host:
      case HttpErrorKind::unanswered: return std::unexpected(answer.error().text);
    }
    // This is reached only for a kind value outside the listed enumerators, and the error's own
    // text is used then.
    return std::unexpected(answer.error().text);
  }
  // A response that has a status can still fail: a body that was cut short, too large or late is
  // never handed on as if it were whole.
  if (answer->body_failure) {
    switch (*answer->body_failure) {
      case BodyFailure::too_large: return std::unexpected(rules.too_large_text);
      case BodyFailure::stalled: return std::unexpected(stalled);
      case BodyFailure::timed_out: return std::unexpected(late);
      case BodyFailure::cut: return std::unexpected(std::string("Transferred a partial file"));
    }
  }
  return std::move(*answer);
}

std::string byte_limit_text(std::uint64_t bytes) {
  // 1048576 prints as "1 MiB" and 256 MiB as "256 MiB"; any other count prints in bytes.
  if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  return fmt::format("{} bytes", bytes);
}

bool uses_scheme(std::string_view url, std::initializer_list<std::string_view> allowed) {
  const auto parsed = base::parse_url(url);
  // An address that does not parse has no scheme, so it fails every check.
  return parsed && std::find(allowed.begin(), allowed.end(), parsed->scheme) != allowed.end();
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Only a "%" followed by two hex digits is decoded, in one pass. "a%20b" gives "a b", "%zz"
    // and a trailing "%2" stay as they are, and "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string offered_file_name(std::string_view url) {
  const auto parsed = base::parse_url(url);
  if (!parsed) return {};
  const auto& path = parsed->path;
  // rfind gives npos when the path has no "/", and npos + 1 wraps to 0, so the whole path is
  // taken. A path that ends in "/" gives an empty name, and so does an address that does not
  // parse.
  return percent_decoded(std::string_view(path).substr(path.rfind('/') + 1));
}

std::optional<SemVer> release_file_version(std::string_view file_name) {
  if (!file_name.starts_with(kReleaseFilePrefix)) return std::nullopt;
  file_name.remove_prefix(kReleaseFilePrefix.size());
  // A version has no "_": the first one ends it, and something must follow it.
  const auto end = file_name.find('_');
  // "Pordavix_0.2.0_x64-setup.exe" gives "0.2.0". "Pordavix_0.2.0" (no "_") and "Pordavix_0.2.0_"
  // (nothing after it) give nothing.
  if (end == std::string_view::npos || end + 1 == file_name.size()) return std::nullopt;
  auto version = parse_semver(file_name.substr(0, end));
  if (!version) return std::nullopt;
  return std::move(*version);
}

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
  // Codes that are not listed, such as 418, print as the number alone.
  return reason ? fmt::format("{} {}", status, reason) : fmt::format("{}", status);
}

std::expected<Updater, std::string> Updater::build(UpdaterOptions options) {
  // The checks run in this order, so an empty list is reported before any scheme or mode problem.
  if (options.endpoints.empty()) return std::unexpected(std::string(kNoEndpointsText));
  for (const auto& endpoint : options.endpoints) {
    if (!uses_scheme(endpoint, {"https"})) return std::unexpected(std::string(kInsecureEndpointText));
  }
  const auto mode = parse_install_mode(options.install_mode);
  if (!mode) return std::unexpected(fmt::format("unknown install mode `{}`", options.install_mode));
  // A null environment pointer is replaced by the process environment, so install can dereference
  // env without a check.
  if (!options.env) options.env = &platform::process_environment();
  return Updater(std::move(options), *mode);
}

std::expected<std::optional<UpdateRelease>, std::string> Updater::check() const {
  const FetchRules rules{options_.max_manifest_bytes,
                         fmt::format("The release JSON from the remote is larger than the limit of {}",
                                     byte_limit_text(options_.max_manifest_bytes)),
                         options_.manifest_deadline, {"https"},
                         "The update endpoint redirected to an address that is not https"};
  // The default text is kept when every endpoint answered with a status outside 2xx. A fetch or
  // manifest failure at a later endpoint replaces it, so only the last failure is reported.
  std::string last_error(kNoReleaseJsonText);
  for (const auto& endpoint : options_.endpoints) {
    auto fetched = fetch(options_, endpoint, "application/json", rules);
    if (!fetched) {
      last_error = fetched.error();
      continue;
    }
    // 204 ends the search at once, even when earlier endpoints failed, and the answer is that
    // there is no update.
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
    // A manifest with no entry for this platform ends the check with that error. Unlike a fetch or
    // parse failure, it does not lead on to the next endpoint.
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
  // The download may use http, unlike the endpoint, and the scheme is checked before any request
  // is made. download_and_install uses the bytes only after it has verified their signature.
  if (!uses_scheme(release.url, {"http", "https"}))
    return std::unexpected(
        fmt::format("The update's download address must use http or https: `{}`", url_for_text(release.url)));
  const FetchRules rules{options_.max_download_bytes,
                         fmt::format("The update download is larger than the limit of {}",
                                     byte_limit_text(options_.max_download_bytes)),
                         options_.download_deadline, {"http", "https"},
                         "The update download was redirected to an address that is not http or https"};
  auto fetched = fetch(options_, release.url, "application/octet-stream", rules);
  if (!fetched) return std::unexpected(fetched.error());
  // For example, "Download request failed with status: 404 Not Found".
  if (fetched->status < 200 || fetched->status > 299)
    return std::unexpected(fmt::format("Download request failed with status: {}", status_text(fetched->status)));
  return std::move(fetched->body);
}

std::expected<void, std::string> Updater::install(std::string verified_bytes) const {
  // max_download_bytes is also handed to the unpacking step.
  auto package = unpack_installer(std::move(verified_bytes), options_.max_download_bytes);
  if (!package) return std::unexpected(package.error());
  const auto folder = make_installer_folder(*options_.env);
  if (!folder) return std::unexpected(folder.error());
  const auto path = write_installer_file(*folder, *package);
  if (!path) {
    ::rmdir(folder->c_str());
    return std::unexpected(path.error());
  }

  platform::ShellExecuteCall call;
  call.verb = "open";
  call.show = platform::SW_SHOWNORMAL;
  // An MSI package is not started itself but handed to msiexec as a parameter. An executable
  // installer is opened directly, with the install mode and the launch arguments turned into its
  // own parameters.
  if (package->format == PackageFormat::Msi) {
    call.file = msiexec_path(*options_.env);
    call.parameters = msi_installer_parameters(path->string(), mode_, options_.launch_arguments);
  } else {
    call.file = path->string();
    call.parameters = exe_installer_parameters(mode_, options_.launch_arguments);
  }
  // ShellExecute reports success with a value above 32. On any failure, the written installer and
  // its folder are removed before the error is returned.
  if (auto launched = platform::shell_execute(call); !launched || *launched <= 32) {
    ::unlink(path->c_str());
    ::rmdir(folder->c_str());
    // The error's message is used first, and its display text only when the message is empty.
    if (!launched) return std::unexpected(launched.error().message.empty() ? launched.error().display()
                                                                         : launched.error().message);
    return std::unexpected(fmt::format("the installer could not be started (error {})", *launched));
  }
  if (options_.exit_process)
    options_.exit_process(0);
  else
    platform::exit_process(0);  // the watchdog reads the code: a clean exit
  // This is reached only when exit_process returns.
  return {};
}

std::expected<void, std::string> Updater::download_and_install(const UpdateRelease& release) const {
  auto bytes = download(release);
  if (!bytes) return std::unexpected(bytes.error());
  // The span views the downloaded string without copying it, and it is not used after the bytes
  // have been moved into install.
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto trusted_comment = verify_release_signature(data, release.signature, options_.pubkey);
  if (!trusted_comment) return std::unexpected(trusted_comment.error());
  // A signature names the file it was made for, and a release's file name carries its version:
  // an older release's installer, signed as it was, can be offered neither under a newer
  // version's name nor under its own name as a newer version. A signature that names no file
  // (as older releases were signed) binds no version.
  if (const auto signed_name = trusted_comment_file(*trusted_comment)) {
    const auto offered = offered_file_name(release.url);
    // The names are compared byte for byte after the address has been percent-decoded, so
    // "Pordavix_0.2.0_x64-setup.exe" in the comment matches an address ending in
    // "Pordavix_0.2.0_x64%2Dsetup.exe".
    if (*signed_name != offered)
      return std::unexpected(fmt::format("The update was signed for the file `{}`, not for the offered file `{}`",
                                         base::utf8_lossy(*signed_name), base::utf8_lossy(offered)));
    const auto signed_version = release_file_version(*signed_name);
    if (!signed_version)
      return std::unexpected(fmt::format("The update was signed for the file `{}`, whose name does not carry a release "
                                         "version (`{}<version>_...`)",
                                         base::utf8_lossy(*signed_name), kReleaseFilePrefix));
    // Equality goes through compare_versions, so the build metadata must match too: a file signed
    // as 0.3.0+1 does not fit a release offered as 0.3.0.
    if (compare_versions(*signed_version, release.parsed_version) != 0)
      return std::unexpected(fmt::format("The update was signed for version {}, not for the offered version {}",
                                         signed_version->to_string(), release.version));
    // The running version is parsed only when the signature binds a version, so a malformed
    // current_version blocks only such updates.
    const auto running = parse_version(options_.current_version);
    if (!running)
      return std::unexpected(fmt::format("the running version `{}` is not a semantic version: {}",
                                         options_.current_version, running.error()));
    // An equal version counts as not newer: a running 0.2.0 refuses a signed 0.2.0 and accepts a
    // signed 0.2.1.
    if (compare_versions(*signed_version, *running) <= 0)
      return std::unexpected(fmt::format("The update's signed version {} is not newer than the running version {}",
                                         signed_version->to_string(), running->to_string()));
  }
  return install(std::move(*bytes));
}

}  // namespace pordavix::desktop::updater
