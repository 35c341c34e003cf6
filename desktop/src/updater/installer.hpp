#pragma once
// The install step of an update: recognising the verified download, writing the installer to a
// private file, and the command lines with which Windows is asked to run it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/environment.hpp"

namespace pordavix::desktop::updater {

inline constexpr std::string_view kInvalidFormatText = "invalid updater binary format";

enum class PackageFormat { Zip, Exe, Msi };

// The format by the first bytes: "PK\3\4" a ZIP archive, "MZ" a Windows executable, the
// compound-file signature D0 CF 11 E0 A1 B1 1A E1 an MSI package; nothing otherwise.
[[nodiscard]] std::optional<PackageFormat> detect_format(std::span<const std::uint8_t> bytes);

struct InstallerPackage {
  PackageFormat format = PackageFormat::Exe;  // Exe or Msi
  std::string bytes;
};

// The installer in the downloaded bytes: the bytes themselves for an executable or an MSI
// package, the first executable or MSI package stored in a ZIP archive (at most `max_bytes`
// unpacked). Anything else fails with the invalid-format text.
[[nodiscard]] std::expected<InstallerPackage, std::string> unpack_installer(std::string bytes, std::uint64_t max_bytes);

// How the installer shows itself: "passive" (progress only), "basicUi" or "quiet".
enum class InstallMode { Passive, BasicUi, Quiet };
[[nodiscard]] std::optional<InstallMode> parse_install_mode(std::string_view text);

// One argument for a Windows command line: as it is, unless it is empty or holds a blank, a tab,
// a line feed, a vertical tab, a "/" or a double quote; then in double quotes, with backslashes
// and quotes escaped so that CommandLineToArgvW gives the argument back unchanged.
[[nodiscard]] std::string quote_windows_argument(std::string_view arg);

// The executable installer's parameters: the mode's flag ("/P" passive, "/S" quiet, none for
// basicUi), "/UPDATE", "/R", "/ARGS", then the arguments, each quoted, separated by blanks.
[[nodiscard]] std::string exe_installer_parameters(InstallMode mode, const std::vector<std::string>& args);

// msiexec's parameters: "/i", the package's path, the mode ("/passive", "/qb" or "/quiet"),
// "/promptrestart", "AUTOLAUNCHAPP=True" and "LAUNCHAPPARGS=" with the arguments in double
// quotes (a quote inside the value doubled, as msiexec reads property values).
[[nodiscard]] std::string msi_installer_parameters(std::string_view package_path, InstallMode mode,
                                                   const std::vector<std::string>& args);

// %SYSTEMROOT%\System32\msiexec.exe, or plain "msiexec.exe" when SYSTEMROOT is not set.
[[nodiscard]] std::string msiexec_path(const platform::Environment& env);

// A new folder for the installer, made by mkdtemp (mode 0700, an unpredictable name) in the
// temporary folder: $TMPDIR when it is an absolute path, else /tmp. Nobody else can have made it
// first, and it stays after the process ends, as the installer needs.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_installer_folder(const platform::Environment& env);

// Writes the installer to a new file, created exclusively with mode 0600 under a new unique
// name in `folder`, with the extension of its format (".exe" or ".msi"). The error says why.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_installer_file(const std::filesystem::path& folder,
                                                                                     const InstallerPackage& package);

}  // namespace pordavix::desktop::updater
