#pragma once
// How the system writes operating-system I/O errors: as a text with the error number, and as
// the name of its kind (for the error_kind log fields).
#include <string>
#include <string_view>
#include <system_error>

namespace pordavix::base {

// "{system message} (os error {n})", or the category's message alone for errors that are not
// operating-system errors.
[[nodiscard]] std::string io_error_text(const std::error_code& ec);
// io_error_text for an operating-system error number, such as errno after a failed call.
[[nodiscard]] std::string os_error_text(int err);
// The system's message alone for an error number ("No such file or directory"), for texts that
// do not carry the number.
[[nodiscard]] std::string errno_text(int err);
// The kind of an error by name: "AddrInUse", "PermissionDenied", "NotFound", ... or "Other".
[[nodiscard]] std::string_view io_error_kind(const std::error_code& ec);
// The operating system's error number, when the error carries one.
[[nodiscard]] bool io_error_has_os_code(const std::error_code& ec);

}  // namespace pordavix::base
