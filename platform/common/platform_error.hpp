#pragma once
// The error every stand-in call can fail with: an HRESULT and the platform's message for it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace pordavix::platform {

struct PlatformError {
  std::int32_t hresult = 0;
  std::string message;  // may be empty when the platform has no message for the code

  // "{message} (0xXXXXXXXX)", or the code alone when there is no message.
  [[nodiscard]] std::string display() const {
    if (message.empty()) return hresult_hex();
    return fmt::format("{} ({})", message, hresult_hex());
  }
  // "0x" and eight upper-case hexadecimal digits, as log fields carry it.
  [[nodiscard]] std::string hresult_hex() const {
    return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hresult));
  }
  bool operator==(const PlatformError&) const = default;
};

// The error for an HRESULT with the platform's message for it (empty when it has none).
[[nodiscard]] PlatformError hresult_error(std::int32_t hresult);

// HRESULT_FROM_WIN32: a Win32 (or Winsock) error code as an HRESULT; 0 and negative values are
// kept as they are.
[[nodiscard]] constexpr std::int32_t hresult_from_win32(std::int32_t code) {
  return code <= 0 ? code : static_cast<std::int32_t>((static_cast<std::uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}
// The error for a Win32 error code: its HRESULT and the platform's message.
[[nodiscard]] PlatformError win32_error(std::int32_t code);
// The platform's message for a Win32 error code (empty when it has none).
[[nodiscard]] std::string win32_message(std::uint32_t code);
// The system's description of an HRESULT as FormatMessageW gives it for system codes (trailing
// white space removed): 0 and the HRESULTs of Win32 and Winsock errors; nothing for others.
[[nodiscard]] std::optional<std::string> format_message(std::int32_t hresult);

// The Win32 code an HRESULT carries (HRESULT_FROM_WIN32 undone), or the HRESULT itself when it
// carries none.
[[nodiscard]] constexpr std::int32_t win32_code_of(std::int32_t hresult) {
  const auto u = static_cast<std::uint32_t>(hresult);
  return (u & 0xFFFF0000u) == 0x80070000u ? static_cast<std::int32_t>(u & 0xFFFFu) : hresult;
}

template <class T>
using PlatformResult = std::expected<T, PlatformError>;

// Common codes.
inline constexpr std::int32_t E_FAIL_HR = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t E_ACCESSDENIED_HR = static_cast<std::int32_t>(0x80070005u);
inline constexpr std::int32_t E_NOTFOUND_HR = static_cast<std::int32_t>(0x80070490u);
inline constexpr std::int32_t RPC_E_DISCONNECTED_HR = static_cast<std::int32_t>(0x80010108u);

}  // namespace pordavix::platform
