#pragma once
// The configuration file config.json: the PC's identity, the name phones see, the port
// settings, the desktop settings and the paired phones. Loading is strict (any fault gives the
// defaults); saving writes the whole record in a fixed layout through a temporary file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/enum_names.hpp"

namespace pordavix::core {

// A phone's platform; "android" or "ios" on the wire and in the file.
enum class ClientPlatform : std::uint8_t { Android = 0, Ios = 1 };

// Header-only so that the protocol reader, which is built without the configuration, reads and
// writes the same names. A switch over every enumerator: a new platform has its name before the
// build succeeds.
[[nodiscard]] constexpr std::string_view client_platform_name(ClientPlatform p) {
  switch (p) {
    case ClientPlatform::Android: return "android";
    case ClientPlatform::Ios: return "ios";
  }
  return {};
}

// The names, in the enumerators' order.
inline constexpr auto kClientPlatformNames = base::enum_names<ClientPlatform, client_platform_name>();
[[nodiscard]] inline std::optional<ClientPlatform> parse_client_platform(std::string_view s) {
  for (std::size_t i = 0; i < kClientPlatformNames.size(); ++i)
    if (kClientPlatformNames[i] == s) return static_cast<ClientPlatform>(i);
  return std::nullopt;
}

// Writes the member `platform` ("android", "ios" or null) into a JSON object being written as
// text: a comma first unless the object has no member yet (the text ends with '{').
void serialize_platform_field(std::string& object_text, std::optional<ClientPlatform> platform);
// The same member set on an object being built: everywhere a phone's platform is written.
void serialize_platform_field(nlohmann::ordered_json& object, std::optional<ClientPlatform> platform);

struct PairedDevice {
  std::string device_id;
  std::string name;
  std::string token_hash;  // sha256_hex of the token; the token itself is never stored
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen;
  std::optional<ClientPlatform> platform;

  bool operator==(const PairedDevice&) const = default;
};

// A paired device as the configuration file holds it and the settings page lists it: device_id,
// name, token_hash, paired_at, last_seen (null before the first hello) and platform ("android",
// "ios" or null), in this order.
[[nodiscard]] nlohmann::ordered_json paired_device_json(const PairedDevice& device);

// Why a file could not be loaded (for the agent start, which keeps such a file aside).
enum class ConfigLoadStatus : std::uint8_t {
  Loaded,   // read and valid
  Missing,  // no file at the path
  Invalid,  // a file is there but could not be read, was refused or is not a valid configuration
};

// The largest file that is read: a configuration with hundreds of paired phones is a few hundred
// kilobytes, and a larger one would cost its size several times over in memory at every start.
inline constexpr std::uint64_t kConfigFileMaxBytes = 16ULL * 1024 * 1024;

struct ConfigLoadResult;

struct Config {
  std::string device_id;
  std::string telemetry_installation_id;
  bool telemetry_install_reported = false;
  std::string computer_name;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> last_auto_port;
  bool autostart = true;
  bool bluetooth_enabled = false;
  std::vector<std::string> bluetooth_approved_devices;
  std::optional<std::string> ui_language;
  std::optional<std::string> last_run_version;
  std::vector<PairedDevice> paired_devices;

  bool operator==(const Config&) const = default;

  // The defaults, with new UUIDs on every call (`default` itself is a C++ keyword).
  [[nodiscard]] static Config defaults();

  // Reads and parses the file; any failure gives a fresh `defaults()`. Writes and logs nothing.
  // Only a regular file that the user owns, of at most `kConfigFileMaxBytes`, is read, at the
  // path itself or at the end of its symbolic links: a file planted by someone else would decide
  // which phones are trusted. A link that leads nowhere counts as a missing file.
  [[nodiscard]] static Config load(const std::filesystem::path& path);
  // The same, telling whether the file was missing or invalid.
  [[nodiscard]] static ConfigLoadResult load_with_status(const std::filesystem::path& path);
  // Parses file content by the same rules; nothing when it is not a valid configuration.
  [[nodiscard]] static std::optional<Config> parse(std::string_view text);

  // The file's text: pretty-printed, two-space indent, keys in field order, no final newline.
  [[nodiscard]] std::string to_file_text() const;

  // Creates the parent folders, writes a temporary file beside `path`, syncs it, renames it over
  // the path and syncs the folder, so an interrupted save never leaves a truncated file and a
  // completed one survives a power cut. Logs nothing. When `path` is a symbolic link, all of
  // this happens at the file it leads to, so the link stays; through a link, only the user's own
  // regular file is replaced (anything else: EPERM).
  [[nodiscard]] std::expected<void, std::error_code> save(const std::filesystem::path& path) const;

  // Records the running version; true only when a different version was recorded before.
  bool update_last_run_version(std::string_view running_version);

  // Replaces every entry with the device's id by `device`, appended at the end.
  void upsert_paired_device(PairedDevice device);
};

struct ConfigLoadResult {
  ConfigLoadStatus status = ConfigLoadStatus::Missing;
  Config config;
  // Why an invalid file was not read, for the warning that keeps it aside.
  std::string_view problem;
};

// Sets `last_seen` on the first entry with this device id; nothing when none matches.
void touch_last_seen(std::vector<PairedDevice>& devices, std::string_view device_id, std::uint64_t now_ms);

// The computer's name as the system reports it (COMPUTERNAME, or the host name when that is
// not set), else "My PC".
[[nodiscard]] std::string read_os_computer_name();

// For tests: the name rule over a given environment value.
[[nodiscard]] std::string computer_name_from(std::optional<std::string_view> env_value);

// Removes the temporary files that saves of `path` killed midway left in its folder, or in the
// folder of the file it links to (each holds the paired devices' token hashes). Returns how many
// went.
std::size_t remove_stale_temporary_files(const std::filesystem::path& path);

// Moves a file that failed to load aside as "<name>.invalid-<unix ms>" so that the save that
// follows does not destroy it. A symbolic link is moved itself, not what it leads to. Returns the
// new path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> set_aside_invalid_config(
    const std::filesystem::path& path, std::uint64_t now_ms);

}  // namespace pordavix::core
