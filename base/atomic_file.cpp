#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/ids.hpp"

namespace pordavix::base {
namespace {

constexpr std::string_view kTmpSuffix = ".tmp-";
constexpr std::size_t kTmpRandomBytes = 6;  // 12 hexadecimal digits
constexpr int kTmpAttempts = 16;

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Creates the temporary file beside path; its name is left in tmp.
std::expected<int, std::error_code> create_temporary(const std::filesystem::path& path,
                                                     AtomicWriteOptions::TemporaryName naming, unsigned mode,
                                                     std::string& tmp) {
  if (naming == AtomicWriteOptions::TemporaryName::Hidden) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    tmp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  }
  for (int attempt = 0; attempt < kTmpAttempts; ++attempt) {
    tmp = path.string();
    tmp += kTmpSuffix;
    tmp += random_hex_token(kTmpRandomBytes);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

// Flushes the folder that holds path, so that a rename inside it lasts.
std::expected<void, std::error_code> sync_folder_of(const std::filesystem::path& path) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(last_error());
  std::error_code ec;
  if (::fsync(dir) != 0 && errno != EINVAL) ec = last_error();  // EINVAL: a folder that cannot sync
  ::close(dir);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view content,
                                                           const AtomicWriteOptions& options) {
  std::string tmp;
  const auto created = create_temporary(path, options.temporary_name, options.mode, tmp);
  if (!created) return std::unexpected(created.error());
  const int fd = *created;

  int err = 0;
  while (!content.empty() && err == 0) {
    const auto n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  if (options.sync_folder) return sync_folder_of(path);
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view content, unsigned mode) {
  return write_file_atomically(path, content, AtomicWriteOptions{.mode = mode});
}

bool is_atomic_write_temporary(std::string_view file_name, std::string_view target_name) {
  if (file_name.size() != target_name.size() + kTmpSuffix.size() + 2 * kTmpRandomBytes) return false;
  if (!file_name.starts_with(target_name) || file_name.substr(target_name.size(), kTmpSuffix.size()) != kTmpSuffix)
    return false;
  return std::ranges::all_of(file_name.substr(target_name.size() + kTmpSuffix.size()), is_hex_digit);
}

}  // namespace pordavix::base
