#pragma once
// RtlGetVersion: the Windows version as major, minor and build number (Windows 11 reports 10.0
// and its build).
//
// This platform is no Windows and has no Windows version to report: the call is not available
// (E_NOTIMPL) unless the emulation has been given a version, as tests do.
#include <cstdint>
#include <optional>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform {

struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  bool operator==(const OsVersion&) const = default;
};

[[nodiscard]] PlatformResult<OsVersion> rtl_get_version();

// The emulation's driver: the version that rtl_get_version reports from now on (none: not
// available). Safe from any thread.
void set_emulated_os_version(std::optional<OsVersion> version);

}  // namespace pordavix::platform
