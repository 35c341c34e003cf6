/*
 * Emulates Win32 process and window calls over the media desktop that emulation::current_desktop
 * returns, fetched anew on each call. Each call first asks enter for a verdict, passing a
 * category, the call's name and, where known, fault targets such as a pid, a window handle or an
 * executable name. Fail returns the verdict's error, and Empty gives a call-specific empty answer.
 * Only after that is the desktop mutex taken to read or change processes, windows, the handle
 * table and the call log.
 */
#include "platform/media/windows_processes.hpp"

#include <algorithm>
#include <functional>

#include "platform/media/media_emulation.hpp"

namespace pordavix::platform::win32 {

using emulation::HandleEntry;
using emulation::MediaDesktop;
using emulation::Verdict;

namespace {

constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr std::int32_t STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<std::int32_t>(0x8007007Au);

std::shared_ptr<MediaDesktop> desktop() { return emulation::current_desktop(); }

// The fault targets of a process: its pid and its executable name.
std::pair<std::string, std::string> process_targets(MediaDesktop& d, std::uint32_t pid) {
  // An unknown pid still yields its number as the first target and an empty name as the second;
  // the lock is dropped before the caller runs enter.
  std::lock_guard lock(d.mutex);
  auto* p = d.find_process_locked(pid);
  return {std::to_string(pid), p ? emulation::utf8(p->exe_file) : std::string()};
}

// The fault targets of a window: its handle and its owner's executable name.
std::pair<std::string, std::string> window_targets(MediaDesktop& d, HWND hwnd) {
  std::lock_guard lock(d.mutex);
  std::string exe;
  if (auto* w = d.find_window_locked(hwnd))
    if (auto* p = d.find_process_locked(w->pid)) exe = emulation::utf8(p->exe_file);
  return {std::to_string(hwnd), exe};
}

Verdict enter_window(MediaDesktop& d, std::string_view call, HWND hwnd) {
  auto [t1, t2] = window_targets(d, hwnd);
  return d.enter("Window", call, t1, t2);
}

// The caller must hold d.mutex. Returns 0 for unknown handles and for snapshot handles, and
// callers treat pid 0 as no process.
std::uint32_t process_of_handle_locked(MediaDesktop& d, HANDLE h) {
  auto it = d.handles.find(h);
  if (it == d.handles.end() || it->second.kind != HandleEntry::Kind::Process) return 0;
  return it->second.pid;
}

// An error whose HRESULT is 0 carries no Win32 code, so it is reported as ERROR_INVALID_PARAMETER.
LONG code_of(const PlatformError& e) { return e.hresult == 0 ? ERROR_INVALID_PARAMETER : win32_code_of(e.hresult); }

// Truncates to leave room for the terminator: copying "Player" with max_count 4 writes "Pla" and a
// zero and returns 3. A null buffer or a max_count of zero or less writes nothing.
int copy_text(const std::u16string& text, WCHAR* buffer, int max_count) {
  if (!buffer || max_count <= 0) return 0;
  auto n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(max_count - 1));
  std::copy_n(text.begin(), n, buffer);
  buffer[n] = 0;
  return static_cast<int>(n);
}

// The parent pid is always 0. Names of MAX_PATH units or more fill szExeFile with no terminator.
void fill_entry(PROCESSENTRY32W& entry, const std::pair<std::uint32_t, std::u16string>& e) {
  entry.th32ProcessID = e.first;
  entry.th32ParentProcessID = 0;
  entry.szExeFile.fill(0);
  std::copy_n(e.second.begin(), std::min(e.second.size(), MAX_PATH), entry.szExeFile.begin());
}

}  // namespace

// The flags and pid arguments are ignored. Each snapshot copies the processes marked listed when
// it is created, so later changes never show in an open snapshot.
PlatformResult<HANDLE> CreateToolhelp32Snapshot(DWORD /*flags*/, DWORD /*process_id*/) {
  auto d = desktop();
  auto v = d->enter("Process", "CreateToolhelp32Snapshot", "");
  if (v.outcome != Verdict::Outcome::Proceed) return std::unexpected(v.outcome == Verdict::Outcome::Fail ? v.error : win32_error(ERROR_ACCESS_DENIED));
  std::lock_guard lock(d->mutex);
  HandleEntry entry;
  entry.kind = HandleEntry::Kind::Snapshot;
  for (const auto& p : d->processes)
    if (p.listed) entry.entries.emplace_back(p.pid, p.exe_file);
  // Handles advance in steps of 4 from next_handle, and OpenProcess draws from the same counter
  // and table.
  HANDLE h = d->next_handle;
  d->next_handle += 4;
  d->handles.emplace(h, std::move(entry));
  return h;
}

namespace {
// Shared body of Process32FirstW and Process32NextW, with the snapshot's next index as the cursor.
// With two entries, First returns entry 0 and Next returns entry 1. The following Next fails with
// ERROR_NO_MORE_FILES, and calling First again restarts at 0.
PlatformResult<void> process32(HANDLE snapshot, PROCESSENTRY32W& entry, bool first) {
  auto d = desktop();
  auto v = d->enter("Process", first ? "Process32FirstW" : "Process32NextW", "");
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  if (v.outcome == Verdict::Outcome::Empty) return std::unexpected(win32_error(ERROR_NO_MORE_FILES));
  // The size check comes after the verdict, so Fail and Empty are reported even when dwSize is
  // unset.
  if (entry.dwSize < sizeof(PROCESSENTRY32W)) return std::unexpected(win32_error(ERROR_BAD_LENGTH));
  std::lock_guard lock(d->mutex);
  auto it = d->handles.find(snapshot);
  if (it == d->handles.end() || it->second.kind != HandleEntry::Kind::Snapshot)
    return std::unexpected(win32_error(ERROR_INVALID_HANDLE));
  auto& s = it->second;
  if (first) s.next = 0;
  if (s.next >= s.entries.size()) return std::unexpected(win32_error(ERROR_NO_MORE_FILES));
  fill_entry(entry, s.entries[s.next++]);
  return {};
}
}  // namespace

PlatformResult<void> Process32FirstW(HANDLE snapshot, PROCESSENTRY32W& entry) { return process32(snapshot, entry, true); }
PlatformResult<void> Process32NextW(HANDLE snapshot, PROCESSENTRY32W& entry) { return process32(snapshot, entry, false); }

PlatformResult<HANDLE> OpenProcess(DWORD /*desired_access*/, BOOL /*inherit_handle*/, DWORD process_id) {
  auto d = desktop();
  auto [t1, t2] = process_targets(*d, process_id);
  auto v = d->enter("Process", "OpenProcess", t1, t2);
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  // Empty and an unknown pid both give ERROR_INVALID_PARAMETER; a known process whose openable
  // flag is false gives ERROR_ACCESS_DENIED.
  if (v.outcome == Verdict::Outcome::Empty) return std::unexpected(win32_error(ERROR_INVALID_PARAMETER));
  std::lock_guard lock(d->mutex);
  auto* p = d->find_process_locked(process_id);
  if (!p) return std::unexpected(win32_error(ERROR_INVALID_PARAMETER));
  if (!p->openable) return std::unexpected(win32_error(ERROR_ACCESS_DENIED));
  HandleEntry entry;
  entry.kind = HandleEntry::Kind::Process;
  entry.pid = process_id;
  HANDLE h = d->next_handle;
  d->next_handle += 4;
  d->handles.emplace(h, std::move(entry));
  return h;
}

// Resolves the handle to a pid, then reports the creation time and, once the process has stopped
// running, its exit time. Kernel and user times are always zero.
PlatformResult<void> GetProcessTimes(HANDLE process, FILETIME& creation, FILETIME& exit, FILETIME& kernel,
                                     FILETIME& user) {
  auto d = desktop();
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(d->mutex);
    pid = process_of_handle_locked(*d, process);
  }
  auto [t1, t2] = process_targets(*d, pid);
  auto v = d->enter("Process", "GetProcessTimes", t1, t2);
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  // Outputs are cleared only after Fail is ruled out, so on Fail they keep the caller's values; on
  // Empty the call succeeds with all four zero.
  creation = exit = kernel = user = FILETIME{};
  if (v.outcome == Verdict::Outcome::Empty) return {};
  std::lock_guard lock(d->mutex);
  auto* p = pid ? d->find_process_locked(pid) : nullptr;
  if (!p) return std::unexpected(win32_error(ERROR_INVALID_HANDLE));
  // Each 64-bit time is split into halves: 0x0000000100000002 gives high 1 and low 2.
  creation.dwLowDateTime = static_cast<DWORD>(p->creation_time & 0xFFFFFFFFu);
  creation.dwHighDateTime = static_cast<DWORD>(p->creation_time >> 32);
  if (!p->running) {
    exit.dwLowDateTime = static_cast<DWORD>(p->exit_time & 0xFFFFFFFFu);
    exit.dwHighDateTime = static_cast<DWORD>(p->exit_time >> 32);
  }
  return {};
}

// Follows the Win32 length protocol. An id of 10 units needs 11, so a length of 8 or a null buffer
// sets *length to 11 and returns ERROR_INSUFFICIENT_BUFFER. A length of 11 or more copies the id
// and its zero.
LONG GetApplicationUserModelId(HANDLE process, std::uint32_t* length, WCHAR* buffer) {
  auto d = desktop();
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(d->mutex);
    pid = process_of_handle_locked(*d, process);
  }
  auto [t1, t2] = process_targets(*d, pid);
  auto v = d->enter("Process", "GetApplicationUserModelId", t1, t2);
  if (!length) return ERROR_INVALID_PARAMETER;
  if (v.outcome == Verdict::Outcome::Fail) return code_of(v.error);
  if (v.outcome == Verdict::Outcome::Empty) {
    *length = 0;
    return ERROR_SUCCESS;
  }
  std::lock_guard lock(d->mutex);
  auto* p = pid ? d->find_process_locked(pid) : nullptr;
  if (!p) return ERROR_INVALID_HANDLE;
  if (!p->app_id) return APPMODEL_ERROR_NO_APPLICATION;
  auto needed = static_cast<std::uint32_t>(p->app_id->size() + 1);
  if (*length < needed || !buffer) {
    *length = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::copy(p->app_id->begin(), p->app_id->end(), buffer);
  buffer[p->app_id->size()] = 0;
  *length = needed;
  return ERROR_SUCCESS;
}

// The verdict is ignored. The handle is removed whatever its kind, and the result is 1 only when
// it was present, so closing the same handle a second time returns 0.
BOOL CloseHandle(HANDLE handle) {
  auto d = desktop();
  (void)d->enter("Process", "CloseHandle", "");
  std::lock_guard lock(d->mutex);
  return d->handles.erase(handle) > 0 ? 1 : 0;
}

namespace {
// The caller must hold the mutex. Walks depth-first in preorder: each child is followed by all its
// descendants before its next sibling, in the order of d.windows.
void collect_descendants_locked(const MediaDesktop& d, HWND parent, std::vector<HWND>& out) {
  for (const auto& w : d.windows) {
    if (w.parent != parent) continue;
    out.push_back(w.hwnd);
    collect_descendants_locked(d, w.hwnd, out);
  }
}
}  // namespace

// The top-level list is copied under the lock and proc runs without it, so proc may call these
// functions. Windows added or removed meanwhile do not change the walk.
PlatformResult<void> EnumWindows(WNDENUMPROC proc, LPARAM lparam) {
  auto d = desktop();
  auto v = d->enter("Window", "EnumWindows", "");
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  if (v.outcome == Verdict::Outcome::Empty) return {};
  std::vector<HWND> top;
  {
    std::lock_guard lock(d->mutex);
    for (const auto& w : d->windows)
      if (w.parent == 0) top.push_back(w.hwnd);
  }
  for (HWND h : top)
    if (!proc(h, lparam)) break;
  return {};
}

PlatformResult<void> EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lparam) {
  auto d = desktop();
  auto v = enter_window(*d, "EnumChildWindows", parent);
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  if (v.outcome == Verdict::Outcome::Empty) return {};
  std::vector<HWND> children;
  {
    std::lock_guard lock(d->mutex);
    collect_descendants_locked(*d, parent, children);
  }
  for (HWND h : children)
    if (!proc(h, lparam)) break;
  return {};
}

BOOL IsWindowVisible(HWND window) {
  auto d = desktop();
  if (!enter_window(*d, "IsWindowVisible", window).proceed()) return 0;
  std::lock_guard lock(d->mutex);
  auto* w = d->find_window_locked(window);
  return w && w->visible ? 1 : 0;
}

int GetWindowTextW(HWND window, WCHAR* buffer, int max_count) {
  auto d = desktop();
  if (buffer && max_count > 0) buffer[0] = 0;
  if (!enter_window(*d, "GetWindowTextW", window).proceed()) return 0;
  std::lock_guard lock(d->mutex);
  auto* w = d->find_window_locked(window);
  return w ? copy_text(w->title, buffer, max_count) : 0;
}

int GetClassNameW(HWND window, WCHAR* buffer, int max_count) {
  auto d = desktop();
  if (buffer && max_count > 0) buffer[0] = 0;
  if (!enter_window(*d, "GetClassNameW", window).proceed()) return 0;
  std::lock_guard lock(d->mutex);
  auto* w = d->find_window_locked(window);
  return w ? copy_text(w->class_name, buffer, max_count) : 0;
}

// The thread id is derived from the pid: pid 1234 gives 4937. A refused verdict or an unknown
// window returns 0 and leaves *process_id at 0.
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id) {
  auto d = desktop();
  if (process_id) *process_id = 0;
  if (!enter_window(*d, "GetWindowThreadProcessId", window).proceed()) return 0;
  std::lock_guard lock(d->mutex);
  auto* w = d->find_window_locked(window);
  if (!w) return 0;
  if (process_id) *process_id = w->pid;
  return w->pid * 4 + 1;
}

BOOL IsIconic(HWND window) {
  auto d = desktop();
  if (!enter_window(*d, "IsIconic", window).proceed()) return 0;
  std::lock_guard lock(d->mutex);
  auto* w = d->find_window_locked(window);
  return w && w->iconic ? 1 : 0;
}

// Takes the lock and logs even when the verdict refuses, so failed attempts appear with ok false.
// Only SW_RESTORE changes state, by clearing iconic; other commands succeed without effect.
BOOL ShowWindowAsync(HWND window, int command) {
  auto d = desktop();
  bool ok = enter_window(*d, "ShowWindowAsync", window).proceed();
  std::lock_guard lock(d->mutex);
  auto* w = d->find_window_locked(window);
  ok = ok && w != nullptr;
  if (ok && command == SW_RESTORE) w->iconic = false;
  d->window_log.push_back({"ShowWindowAsync", window, command, ok});
  if (d->window_log.size() > emulation::MediaDesktop::kCallLogLimit) d->window_log.pop_front();
  return ok ? 1 : 0;
}

BOOL SetForegroundWindow(HWND window) {
  auto d = desktop();
  bool ok = enter_window(*d, "SetForegroundWindow", window).proceed();
  std::function<void(HWND)> hook;
  {
    std::lock_guard lock(d->mutex);
    auto* w = d->find_window_locked(window);
    ok = ok && w != nullptr && w->accepts_foreground;
    if (ok) {
      d->foreground = window;
      hook = d->foreground_hook;
    }
    d->window_log.push_back({"SetForegroundWindow", window, 0, ok});
    if (d->window_log.size() > emulation::MediaDesktop::kCallLogLimit) d->window_log.pop_front();
  }
  // The hook is copied under the lock and run after it is released, only on success, so it may
  // call back into these functions.
  if (hook) hook(window);
  return ok ? 1 : 0;
}

HWND GetForegroundWindow() {
  auto d = desktop();
  if (!d->enter("Window", "GetForegroundWindow", "").proceed()) return 0;
  std::lock_guard lock(d->mutex);
  return d->foreground;
}

// An Empty verdict succeeds with a null store pointer. An unknown window gives
// ERROR_INVALID_WINDOW_HANDLE, and a window without a store gives E_FAIL_HR.
PlatformResult<std::shared_ptr<IPropertyStore>> SHGetPropertyStoreForWindow(HWND window) {
  auto d = desktop();
  auto [t1, t2] = window_targets(*d, window);
  auto v = d->enter("PropertyStore", "SHGetPropertyStoreForWindow", t1, t2);
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  if (v.outcome == Verdict::Outcome::Empty) return nullptr;
  {
    std::lock_guard lock(d->mutex);
    auto* w = d->find_window_locked(window);
    if (!w) return std::unexpected(win32_error(ERROR_INVALID_WINDOW_HANDLE));
    if (!w->has_property_store) return std::unexpected(winrt::hresult_error(E_FAIL_HR));
  }
  return std::make_shared<IPropertyStore>(d->make_ref("PropertyStore", 0, t1), window);
}

// Window data is read again on every call. Any key other than PKEY_AppUserModel_ID, an Empty
// verdict, a window that has since gone, or one without an app id yields VT_EMPTY.
PlatformResult<PROPVARIANT> IPropertyStore::GetValue(const PROPERTYKEY& key) const {
  auto& d = *ref_->desktop;
  auto v = d.enter("PropertyStore", "GetValue", ref_->target);
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  PROPVARIANT out;
  if (v.outcome == Verdict::Outcome::Empty || !(key == PKEY_AppUserModel_ID)) return out;
  std::lock_guard lock(d.mutex);
  auto* w = d.find_window_locked(window_);
  if (w && w->app_id) {
    out.vt = VT_LPWSTR;
    out.pwszVal = *w->app_id;
  }
  return out;
}

// Fail is checked before the arguments, so it wins over a null buffer or a zero cch.
PlatformResult<void> PropVariantToString(const PROPVARIANT& value, WCHAR* buffer, std::uint32_t cch) {
  auto v = desktop()->enter("PropertyStore", "PropVariantToString", "");
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  if (!buffer || cch == 0) return std::unexpected(winrt::hresult_error(winrt::E_INVALIDARG));
  buffer[0] = 0;
  if (v.outcome == Verdict::Outcome::Empty || value.vt == VT_EMPTY) return {};
  if (value.vt != VT_LPWSTR) return std::unexpected(winrt::hresult_error(winrt::E_INVALIDARG));
  std::u16string_view text(value.pwszVal);
  text = text.substr(0, text.find(u'\0'));
  // The text is first cut at its first zero. Truncation still writes a terminated prefix before
  // failing: "AppId" with cch 4 writes "App" and returns STRSAFE_E_INSUFFICIENT_BUFFER.
  auto n = std::min<std::size_t>(text.size(), cch - 1);
  std::copy_n(text.begin(), n, buffer);
  buffer[n] = 0;
  if (n < text.size()) return std::unexpected(PlatformError{STRSAFE_E_INSUFFICIENT_BUFFER, ""});
  return {};
}

void PropVariantClear(PROPVARIANT& value) {
  value.vt = VT_EMPTY;
  value.pwszVal.clear();
}

}  // namespace pordavix::platform::win32
