#pragma once
// The updater component: asks the update endpoint for the release manifest, downloads the
// installer, verifies its minisign signature and starts it the way Windows does.
//
// Beyond what the release service needs, it guards the process against a server that stalls,
// dawdles or sends too much: a request that receives nothing for `stall_limit` ends with an
// error, and so does one that has not finished by its deadline (so a server that trickles a
// byte now and then cannot hold the updater for ever) and a body larger than its limit. Only
// http and https are spoken (the endpoint only https), also after a redirect. Nothing is
// written to disk before the signature has been verified, and a signature whose trusted
// comment names a file ("file:<name>", as minisign writes it by default) must name the offered
// file, under a release's name ("Pordavix_<version>_<rest>") whose version is the offered one
// and newer than the running one, so that an older signed installer cannot be offered as a
// newer version. A signature that names no file binds no version (older releases). The verified
// installer goes to a new file, mode 0600, in a new folder of its own (mode 0700, under an
// unpredictable name), and that file is what the installer launch is given.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/appcfg/app_config.hpp"
#include "desktop/src/updater/installer.hpp"
#include "desktop/src/updater/manifest.hpp"
#include "platform/system/environment.hpp"

namespace pordavix::desktop::updater {

inline constexpr std::uint64_t kMaxDownloadBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 1024ull * 1024;
inline constexpr std::chrono::milliseconds kStallLimit{60'000};
// Whole requests: the manifest is small; a download of the largest installer at about 150 kB/s.
inline constexpr std::chrono::milliseconds kManifestDeadline{120'000};
inline constexpr std::chrono::milliseconds kDownloadDeadline{30 * 60'000};
// curl's own default, which the component always had.
inline constexpr std::chrono::milliseconds kConnectTimeout{300'000};

inline constexpr std::string_view kNoEndpointsText = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoReleaseJsonText = "Could not fetch a valid release JSON from the remote";

struct UpdaterOptions {
  std::vector<std::string> endpoints{};
  std::string pubkey{};  // base64 of the minisign public-key file
  std::string install_mode = "passive";
  std::string current_version{};
  std::string target{kPlatformTarget};
  // How this installation was installed ("nsis", "msi"); none: only `target` is looked up.
  std::optional<std::string> installer_kind{};
  // The running process's arguments without its own path, handed on to the installer.
  std::vector<std::string> launch_arguments{};
  // A CA certificate file trusted instead of the system's; set only by tests.
  std::optional<std::string> ca_file{};
  std::chrono::milliseconds stall_limit = kStallLimit;
  std::chrono::milliseconds manifest_deadline = kManifestDeadline;
  std::chrono::milliseconds download_deadline = kDownloadDeadline;
  std::uint64_t max_download_bytes = kMaxDownloadBytes;
  std::uint64_t max_manifest_bytes = kMaxManifestBytes;
  const platform::Environment* env = &platform::process_environment();
  // Ends the process once the installer has started. Empty: the process ends at once with the
  // given code (written for the watchdog), without the shell's exit handling.
  std::function<void(int)> exit_process{};
};

// An update as the manifest offers it.
struct UpdateRelease {
  std::string version;  // the version as text
  SemVer parsed_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The User-Agent of every request: the component's name and version.
[[nodiscard]] std::string updater_user_agent(std::string_view version);

// How a release names its files: "Pordavix_<version>_<rest>", for example
// "Pordavix_0.2.0_x64-setup.exe".
inline constexpr std::string_view kReleaseFilePrefix = "Pordavix_";

// The version in a release file's name; none when the name does not follow the naming or its
// version is not a semantic version.
[[nodiscard]] std::optional<SemVer> release_file_version(std::string_view file_name);

// The offered file's name: the last segment of the download address's path, percent-decoded.
[[nodiscard]] std::string offered_file_name(std::string_view url);

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
[[nodiscard]] std::string status_text(long status);

class Updater {
 public:
  // Fails without endpoints, with an endpoint that is not https, or with an unknown install mode.
  [[nodiscard]] static std::expected<Updater, std::string> build(UpdaterOptions options);

  // GET to each endpoint in turn until one answers. 204: nothing (no update). Another 2xx: the
  // manifest's release for this platform. Every endpoint failing: the last failure's text.
  // Blocking.
  [[nodiscard]] std::expected<std::optional<UpdateRelease>, std::string> check() const;

  // Downloads the installer, verifies it, writes it out and starts it; then ends the process
  // through `exit_process`. Returns only where that returns (success) or on a failure. Blocking.
  [[nodiscard]] std::expected<void, std::string> download_and_install(const UpdateRelease& release) const;

  [[nodiscard]] std::expected<std::string, std::string> download(const UpdateRelease& release) const;
  [[nodiscard]] std::expected<void, std::string> install(std::string verified_bytes) const;

  [[nodiscard]] const UpdaterOptions& options() const { return options_; }

 private:
  Updater(UpdaterOptions options, InstallMode mode) : options_(std::move(options)), mode_(mode) {}
  UpdaterOptions options_;
  InstallMode mode_;
};

}  // namespace pordavix::desktop::updater
