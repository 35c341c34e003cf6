#pragma once
// Sole ownership of file descriptors and directory streams: closed when their owner goes, on
// every path. And writing a whole buffer to a descriptor.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>

#include "base/scoped_handle.hpp"

namespace pordavix::base {

struct FdTraits {
  using Handle = int;
  static int invalid() noexcept { return -1; }
  static void release(int fd) noexcept { ::close(fd); }
};

class UniqueFd : public ScopedHandle<FdTraits> {
 public:
  using ScopedHandle::ScopedHandle;

  // Closes the descriptor now and says whether that worked: for a file just written, a failed
  // close is a failed write. Holds nothing afterwards, whatever the outcome.
  [[nodiscard]] std::expected<void, std::error_code> close() noexcept {
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0) return {};
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
};

struct DirTraits {
  using Handle = DIR*;
  static DIR* invalid() noexcept { return nullptr; }
  static void release(DIR* dir) noexcept { ::closedir(dir); }
};
using UniqueDir = ScopedHandle<DirTraits>;

// Writes every byte, again after an interruption and after a short write. The error is the
// first one that stopped it (EAGAIN for a full non-blocking descriptor). Async-signal-safe.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t size) noexcept;
[[nodiscard]] inline std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) noexcept {
  return write_all(fd, bytes.data(), bytes.size());
}

}  // namespace pordavix::base
