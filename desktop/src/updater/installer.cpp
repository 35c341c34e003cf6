/*
 * Turns a downloaded update into an installer file on disk and builds the command lines that run
 * it. unpack_installer sniffs the leading bytes with detect_format. An executable or MSI package
 * passes through as it is; a ZIP is opened in memory with libzip, and the first entry that is
 * itself an executable or MSI is taken. make_installer_folder then makes a fresh private folder,
 * and write_installer_file needs that folder for the bytes. The parameter builders quote each
 * argument with quote_windows_argument, and the MSI builder doubles quotes again for msiexec's
 * property syntax.
 */
#include "desktop/src/updater/installer.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/unique_fd.hpp"

namespace pordavix::desktop::updater {
namespace {

constexpr std::array<std::uint8_t, 4> kZipMagic = {'P', 'K', 0x03, 0x04};
constexpr std::array<std::uint8_t, 2> kExeMagic = {'M', 'Z'};
constexpr std::array<std::uint8_t, 8> kMsiMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& magic) {
  // Shorter input never matches, so an empty download has no format.
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each format failure gives the same fixed text, whether the bytes were unrecognised or an archive
// held no installer.
std::expected<InstallerPackage, std::string> invalid_format() {
  return std::unexpected(std::string(kInvalidFormatText));
}

struct ZipCloser {
  // zip_discard frees the archive without writing anything back, which suits an archive opened
  // read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// One stored file's bytes, when it unpacks to exactly its recorded size within the limit.
std::optional<std::string> read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t max_bytes) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return std::nullopt;
  // Entries without a known size or name are skipped, because the checks below need both.
  if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_NAME)) return std::nullopt;
  // Directories, entries over the limit and entries under two bytes are refused; two bytes is the
  // shortest signature detect_format matches.
  if (std::string_view(st.name).ends_with('/') || st.size > max_bytes || st.size < 2) return std::nullopt;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::nullopt;
  // The buffer is one byte larger than the recorded size, so a stream holding more than it
  // declares reads past st.size and fails the check below.
  std::string out(static_cast<std::size_t>(st.size) + 1, '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    const auto n = zip_fread(file.get(), out.data() + filled, out.size() - filled);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Any short or long read means the recorded size was wrong, and the entry is treated as
  // unreadable.
  if (filled != st.size) return std::nullopt;
  out.resize(filled);
  return out;
}

std::expected<InstallerPackage, std::string> unpack_zip(const std::string& bytes, std::uint64_t max_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0, libzip reads `bytes` in place without taking it, so the string must outlive the
  // archive; both live until this function returns.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return invalid_format();
  zip_error_init(&error);
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  zip_error_fini(&error);
  if (!archive) {
    // A failed open leaves the source with the caller, so it is freed here; after a successful
    // open the archive owns it and zip_discard releases both.
    zip_source_free(source);
    return invalid_format();
  }
  const auto count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto entry = read_entry(archive.get(), static_cast<zip_uint64_t>(i), max_bytes);
    // An unreadable entry is skipped rather than failing the archive, so a later valid installer
    // can still be found.
    if (!entry) continue;
    const auto format = detect_format(as_bytes(*entry));
    // Only the first executable or MSI by entry index is taken; a nested ZIP is not unpacked
    // again.
    if (format == PackageFormat::Exe || format == PackageFormat::Msi) return InstallerPackage{*format, std::move(*entry)};
  }
  return invalid_format();
}

bool needs_quotes(std::string_view arg) {
  // An empty argument needs quotes, or it would disappear from the command line.
  return arg.empty() || arg.find_first_of(" \t\n\v/\"") != std::string_view::npos;
}

std::string join_quoted(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quote_windows_argument(a);
  }
  return out;
}

}  // namespace

std::optional<PackageFormat> detect_format(std::span<const std::uint8_t> bytes) {
  // The three signatures start with different bytes, so at most one can match.
  if (starts_with(bytes, kZipMagic)) return PackageFormat::Zip;
  if (starts_with(bytes, kExeMagic)) return PackageFormat::Exe;
  if (starts_with(bytes, kMsiMagic)) return PackageFormat::Msi;
  return std::nullopt;
}

std::expected<InstallerPackage, std::string> unpack_installer(std::string bytes, std::uint64_t max_bytes) {
  const auto format = detect_format(as_bytes(bytes));
  if (!format) return invalid_format();
  // The limit applies only to entries inside an archive, not to a bare executable or package.
  if (*format == PackageFormat::Zip) return unpack_zip(bytes, max_bytes);
  return InstallerPackage{*format, std::move(bytes)};
}

std::optional<InstallMode> parse_install_mode(std::string_view text) {
  if (text == "passive") return InstallMode::Passive;
  if (text == "basicUi") return InstallMode::BasicUi;
  if (text == "quiet") return InstallMode::Quiet;
  return std::nullopt;
}

std::string quote_windows_argument(std::string_view arg) {
  if (!needs_quotes(arg)) return std::string(arg);
  std::string out = "\"";
  // A run of backslashes is counted, not written, because how many to write depends on what
  // follows. For example, `say "hi"` becomes `"say \"hi\""`, and `C:\my dir\` becomes `"C:\my
  // dir\\"`.
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they are literal.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  // Backslashes before the closing quote are doubled so that they do not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string exe_installer_parameters(InstallMode mode, const std::vector<std::string>& args) {
  std::string out;
  // Passive and quiet each put their flag first; BasicUi adds none.
  if (mode == InstallMode::Passive) out = "/P ";
  if (mode == InstallMode::Quiet) out = "/S ";
  out += "/UPDATE /R /ARGS";
  // With no arguments nothing follows /ARGS, not even a blank.
  if (!args.empty()) out += " " + join_quoted(args);
  return out;
}

std::string msi_installer_parameters(std::string_view package_path, InstallMode mode,
                                     const std::vector<std::string>& args) {
  // Any mode besides passive and quiet, that is BasicUi, maps to /qb.
  const char* mode_flag = mode == InstallMode::Passive ? "/passive" : mode == InstallMode::Quiet ? "/quiet" : "/qb";
  std::string value;
  // Each quote of the joined arguments is doubled inside the outer quotes. For example, {"a b"}
  // joins to `"a b"`, which gives LAUNCHAPPARGS="""a b""".
  for (const char c : join_quoted(args)) {
    value += c;
    if (c == '"') value += '"';
  }
  return fmt::format("/i {} {} /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"{}\"",
                     quote_windows_argument(package_path), mode_flag, value);
}

std::string msiexec_path(const platform::Environment& env) {
  const auto root = env.var("SYSTEMROOT");
  if (!root) return "msiexec.exe";
  return *root + "\\System32\\msiexec.exe";
}

std::expected<std::filesystem::path, std::string> make_installer_folder(const platform::Environment& env) {
  std::filesystem::path base = "/tmp";
  // An empty or relative TMPDIR is ignored, so the folder never lands relative to the working
  // directory.
  if (auto v = env.var("TMPDIR"); v && !v->empty() && std::filesystem::path(*v).is_absolute()) base = *v;
  std::string pattern = (base / "pordavix-update-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX inside pattern's buffer, which is why pattern is the path
  // returned.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(fmt::format("could not create a folder for the installer: {}", std::strerror(errno)));
  return std::filesystem::path(pattern);
}

std::expected<std::filesystem::path, std::string> write_installer_file(const std::filesystem::path& folder,
                                                                       const InstallerPackage& package) {
  const char* extension = package.format == PackageFormat::Msi ? ".msi" : ".exe";
  // The random token keeps repeated updates in one folder apart; O_EXCL below refuses a clash
  // anyway.
  const auto path = folder / fmt::format("pordavix-update-{}{}", base::random_hex_token(16), extension);
  // O_EXCL with O_NOFOLLOW fails if anything, a symbolic link included, already has the name; 0600
  // limits the file to its owner.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(fmt::format("could not create the installer file: {}", std::strerror(errno)));
  int error = 0;
  if (auto written = base::write_all(fd.get(), package.bytes); !written)
    error = written.error().value();
  // fsync runs only after a successful write, and the first error found is the one reported.
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  // A failed close is a failed write.
  if (auto closed = fd.close(); !closed && error == 0) error = closed.error().value();
  if (error != 0) {
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("could not write the installer file: {}", std::strerror(error)));
  }
  return path;
}

}  // namespace pordavix::desktop::updater
