/*
 * Replaces a file whole by writing into a temporary file beside it, then renaming that file over
 * the target. create_temporary names and opens the temporary file, write_file_atomically runs the
 * steps in order and keeps only the first error, and sync_folder_of can then flush the folder.
 * is_atomic_write_temporary recognises leftovers of the TmpSuffix naming.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/ids.hpp"
#include "base/unique_fd.hpp"

namespace pordavix::base {
namespace {

constexpr std::string_view kTmpSuffix = ".tmp-";
constexpr std::size_t kTmpRandomBytes = 6;  // 12 hexadecimal digits
constexpr int kTmpAttempts = 16;

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Creates the temporary file beside path; its name is left in tmp.
std::expected<UniqueFd, std::error_code> create_temporary(const std::filesystem::path& path,
                                                          AtomicWriteOptions::TemporaryName naming, unsigned mode,
                                                          std::string& tmp) {
  if (naming == AtomicWriteOptions::TemporaryName::Hidden) {
    // A bare file name has no parent path, so "." stands for the current folder.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    tmp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp replaces the trailing XXXXXX in place, which is why tmp must be writable and keeps
    // the final name.
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    return fd;
  }
  for (int attempt = 0; attempt < kTmpAttempts; ++attempt) {
    tmp = path.string();
    tmp += kTmpSuffix;
    tmp += random_hex_token(kTmpRandomBytes);
    // O_EXCL makes a name clash fail instead of reusing another writer's file.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd) return fd;
    // Only a clash is retried, with a fresh token; any other error ends at once.
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  // All 16 attempts clashed.
  return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

// Flushes the folder that holds path, so that a rename inside it lasts.
std::expected<void, std::error_code> sync_folder_of(const std::filesystem::path& path) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(last_error());
  // EINVAL: a folder that cannot sync.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view content,
                                                           const AtomicWriteOptions& options) {
  std::string tmp;
  auto created = create_temporary(path, options.temporary_name, options.mode, tmp);
  if (!created) return std::unexpected(created.error());
  UniqueFd fd = std::move(*created);

  std::error_code err;
  if (auto written = write_all(fd.get(), content); !written) err = written.error();
  // fchmod sets the exact mode; the mode given to open or mkostemp is reduced by the umask or
  // fixed.
  if (!err && ::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) err = last_error();
  if (!err && ::fsync(fd.get()) != 0) err = last_error();
  // A failed close is a failed write.
  if (auto closed = fd.close(); !closed && !err) err = closed.error();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = last_error();
  if (err) {
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (options.sync_folder) return sync_folder_of(path);
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view content, unsigned mode) {
  return write_file_atomically(path, content, AtomicWriteOptions{.mode = mode});
}

bool is_atomic_write_temporary(std::string_view file_name, std::string_view target_name) {
  // For example, target "a.json" (6 characters) needs a name of 6 + 5 + 12 = 23 characters.
  if (file_name.size() != target_name.size() + kTmpSuffix.size() + 2 * kTmpRandomBytes) return false;
  if (!file_name.starts_with(target_name) || file_name.substr(target_name.size(), kTmpSuffix.size()) != kTmpSuffix)
    return false;
  // Upper-case digits also pass.
  return std::ranges::all_of(file_name.substr(target_name.size() + kTmpSuffix.size()), is_hex_digit);
}

}  // namespace pordavix::base
