#include "base/unique_fd.hpp"

namespace pordavix::base {

std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of a non-empty buffer that writes nothing would repeat forever.
    if (n <= 0) return std::unexpected(std::error_code(n < 0 ? errno : EIO, std::system_category()));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace pordavix::base
