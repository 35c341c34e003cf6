#pragma once
// Processes and windows as the player lookup and the player recovery use them: the process
// snapshot, process handles and times, application user model ids, top-level and child window
// enumeration, window texts, classes and visibility, the window property store, and the calls
// that raise a window. Shaped like Win32: fixed-size UTF-16 buffers filled as Windows fills
// them, enumeration through a callback and an LPARAM, handles that must be closed.
//
// Behind these functions runs the process's media emulation (platform/media/media_driver.hpp).
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform::emulation {
struct ObjectRef;
}  // namespace pordavix::platform::emulation

namespace pordavix::platform::win32 {

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using HANDLE = std::uint64_t;
using HWND = std::uint64_t;
using LPARAM = std::intptr_t;
using WCHAR = char16_t;

inline constexpr HANDLE INVALID_HANDLE_VALUE = ~HANDLE{0};
inline constexpr std::size_t MAX_PATH = 260;

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr int SW_RESTORE = 9;

// Win32 error codes.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_BAD_LENGTH = 24;
inline constexpr LONG ERROR_NO_MORE_FILES = 18;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG APPMODEL_ERROR_NO_APPLICATION = 15703;

// The HRESULT of a Win32 error code, and its PlatformError.
using platform::hresult_from_win32;
using platform::win32_error;

struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

struct PROCESSENTRY32W {
  // The caller sets it to sizeof(PROCESSENTRY32W) before the first call; the walk fails with
  // ERROR_BAD_LENGTH while it is smaller.
  DWORD dwSize = 0;
  DWORD th32ProcessID = 0;
  DWORD th32ParentProcessID = 0;
  // The executable's file name; zero-terminated when it is shorter than MAX_PATH units.
  std::array<WCHAR, MAX_PATH> szExeFile{};
};

[[nodiscard]] PlatformResult<HANDLE> CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// ERROR_NO_MORE_FILES at the end of the snapshot; ERROR_BAD_LENGTH when entry.dwSize is not set.
[[nodiscard]] PlatformResult<void> Process32FirstW(HANDLE snapshot, PROCESSENTRY32W& entry);
[[nodiscard]] PlatformResult<void> Process32NextW(HANDLE snapshot, PROCESSENTRY32W& entry);
[[nodiscard]] PlatformResult<HANDLE> OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
[[nodiscard]] PlatformResult<void> GetProcessTimes(HANDLE process, FILETIME& creation, FILETIME& exit,
                                                   FILETIME& kernel, FILETIME& user);
// `length` holds the buffer's size in units and receives the id's length including its
// terminating zero (also when the buffer is too small: ERROR_INSUFFICIENT_BUFFER).
// APPMODEL_ERROR_NO_APPLICATION for a process without one.
[[nodiscard]] LONG GetApplicationUserModelId(HANDLE process, std::uint32_t* length, WCHAR* buffer);
BOOL CloseHandle(HANDLE handle);

using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
// Calls `proc` for each top-level window in Z order until it returns 0.
[[nodiscard]] PlatformResult<void> EnumWindows(WNDENUMPROC proc, LPARAM lparam);
// Calls `proc` for each descendant of `parent` until it returns 0.
[[nodiscard]] PlatformResult<void> EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lparam);
[[nodiscard]] BOOL IsWindowVisible(HWND window);
// Copies at most max_count - 1 units and a terminating zero; returns the units copied (0 for no
// title or on failure).
[[nodiscard]] int GetWindowTextW(HWND window, WCHAR* buffer, int max_count);
// Like GetWindowTextW, for the window's class name.
[[nodiscard]] int GetClassNameW(HWND window, WCHAR* buffer, int max_count);
// The id of the thread that made the window (0 when there is no such window); the process id
// goes to *process_id when it is not null.
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);
[[nodiscard]] BOOL IsIconic(HWND window);
// Non-zero when the request was posted.
BOOL ShowWindowAsync(HWND window, int command);
// Non-zero when the window was brought to the foreground.
BOOL SetForegroundWindow(HWND window);
[[nodiscard]] HWND GetForegroundWindow();

// The window property store.
using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_LPWSTR = 31;

struct PROPVARIANT {
  VARTYPE vt = VT_EMPTY;
  std::u16string pwszVal;  // VT_LPWSTR: the text, possibly with embedded zeros
};

struct PROPERTYKEY {
  std::array<std::uint8_t, 16> fmtid{};
  DWORD pid = 0;
  bool operator==(const PROPERTYKEY&) const = default;
};

// PKEY_AppUserModel_ID: {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5.
inline constexpr PROPERTYKEY PKEY_AppUserModel_ID = {
    {0x9F, 0x4C, 0x28, 0x55, 0x9F, 0x79, 0x4B, 0x39, 0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}, 5};

class IPropertyStore {
 public:
  explicit IPropertyStore(std::shared_ptr<const emulation::ObjectRef> ref, HWND window)
      : ref_(std::move(ref)), window_(window) {}
  // VT_EMPTY when the window has no value for the key.
  [[nodiscard]] PlatformResult<PROPVARIANT> GetValue(const PROPERTYKEY& key) const;

 private:
  std::shared_ptr<const emulation::ObjectRef> ref_;
  HWND window_;
};

[[nodiscard]] PlatformResult<std::shared_ptr<IPropertyStore>> SHGetPropertyStoreForWindow(HWND window);
// Copies a VT_LPWSTR value into the buffer (at most cch - 1 units up to its first zero, then a
// zero); fails for other types.
[[nodiscard]] PlatformResult<void> PropVariantToString(const PROPVARIANT& value, WCHAR* buffer, std::uint32_t cch);
void PropVariantClear(PROPVARIANT& value);

}  // namespace pordavix::platform::win32
