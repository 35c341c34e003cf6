/*
 * Keeps the version rtl_get_version reports, set by set_emulated_os_version; a mutex guards it for
 * any thread, and with none set the call answers E_NOTIMPL.
 */
#include "platform/system/os_version.hpp"

#include <mutex>

namespace pordavix::platform {
namespace {

constexpr std::int32_t E_NOTIMPL_HR = static_cast<std::int32_t>(0x80004001u);

std::mutex g_mutex;
std::optional<OsVersion> g_version;

}  // namespace

PlatformResult<OsVersion> rtl_get_version() {
  std::lock_guard lock(g_mutex);
  if (!g_version) return std::unexpected(hresult_error(E_NOTIMPL_HR));
  return *g_version;
}

void set_emulated_os_version(std::optional<OsVersion> version) {
  std::lock_guard lock(g_mutex);
  g_version = version;
}

}  // namespace pordavix::platform
