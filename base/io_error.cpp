/*
 * Turns std::error_code values into log text and kind names. Only codes of the system or generic
 * category count as operating-system errors, so only they get the number suffix and a specific
 * kind; every other category gives its bare message and the kind Other.
 */
#include "base/io_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace pordavix::base {

bool io_error_has_os_code(const std::error_code& ec) {
  return ec && (ec.category() == std::system_category() || ec.category() == std::generic_category());
}

std::string io_error_text(const std::error_code& ec) {
  // On Linux, ENOENT gives the system's message followed by "(os error 2)"; codes of other
  // categories give the message alone.
  if (io_error_has_os_code(ec)) return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

std::string os_error_text(int err) { return io_error_text(std::error_code(err, std::system_category())); }

// The generic category's message, with no number appended.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string_view io_error_kind(const std::error_code& ec) {
  if (!io_error_has_os_code(ec)) return "Other";
  // The value is read as an errno number for both categories. Several numbers share one kind,
  // EACCES with EPERM and EMFILE with ENFILE; any unlisted number falls to Other.
  switch (ec.value()) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EMFILE:
    case ENFILE: return "TooManyOpenFiles";
    case ENOMEM: return "OutOfMemory";
    default: return "Other";
  }
}

}  // namespace pordavix::base
