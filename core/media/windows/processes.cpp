/*
 * Lists candidate player processes with their visible windows, and maps app ids to display names.
 * EnumWindows feeds each visible, titled top-level window into a WindowEnumContext. For
 * ApplicationFrameWindow frames, the frame's children are also walked, so that a process whose
 * window sits inside another process's frame is recorded with that frame's title and handle. A
 * process snapshot is then walked, skipping processes that cannot be opened or have exited. Each
 * remaining process gets one entry per recorded window, or a single windowless entry. Windowed
 * entries are sorted ahead of windowless ones.
 */
#include "core/media/windows/processes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/media/media_sessions.hpp"
#include "platform/media/windows_processes.hpp"

namespace pordavix::core {

using base::ascii_lowercase;

namespace win32 = platform::win32;
namespace winrt = platform::winrt;

namespace {

constexpr std::size_t window_title_units = 4096;
constexpr std::size_t app_id_units = 512;
constexpr std::size_t class_name_units = 128;

// The text up to the first zero unit, within the buffer.
std::string text_of(const win32::WCHAR* units, std::size_t max_units) {
  // Stops at max_units when no terminating zero is found.
  std::size_t n = 0;
  while (n < max_units && units[n] != 0) ++n;
  return base::utf16_to_utf8(std::u16string_view(units, n));
}

// The window's application id from its property store; none when empty or unreadable.
std::optional<std::string> window_app_id(win32::HWND window) {
  auto store = win32::SHGetPropertyStoreForWindow(window);
  if (!store || !*store) return std::nullopt;
  auto value = (*store)->GetValue(win32::PKEY_AppUserModel_ID);
  if (!value) return std::nullopt;
  std::array<win32::WCHAR, app_id_units> buffer{};
  auto converted = win32::PropVariantToString(*value, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  // The PROPVARIANT is cleared whether or not the conversion succeeded.
  win32::PropVariantClear(*value);
  if (!converted) return std::nullopt;
  std::string text = text_of(buffer.data(), buffer.size());
  if (text.empty()) return std::nullopt;
  return text;
}

// `context` is the address of list_player_processes' local context, passed through EnumWindows and
// EnumChildWindows as an integer.
WindowEnumContext& context_of(std::intptr_t context) { return *reinterpret_cast<WindowEnumContext*>(context); }

}  // namespace

std::int32_t enum_visible_windows(std::uint64_t window, std::intptr_t context) {
  auto& ctx = context_of(context);
  // Returning 1 keeps the enumeration going, so invisible or untitled windows are simply skipped.
  if (!win32::IsWindowVisible(window)) return 1;
  std::array<win32::WCHAR, window_title_units> title{};
  int n = win32::GetWindowTextW(window, title.data(), static_cast<int>(title.size()));
  if (n <= 0) return 1;
  // The reported length is capped at the buffer size before reading.
  std::string title_text = text_of(title.data(), std::min<std::size_t>(static_cast<std::size_t>(n), title.size()));
  win32::DWORD pid = 0;
  win32::GetWindowThreadProcessId(window, &pid);
  WindowRecord record{std::move(title_text), window_app_id(window), window, pid};
  // The record is copied into the list before being moved into current_frame.
  ctx.windows.push_back(record);

  std::array<win32::WCHAR, class_name_units> cls{};
  int cn = win32::GetClassNameW(window, cls.data(), static_cast<int>(cls.size()));
  if (cn > 0 && std::u16string_view(cls.data(), static_cast<std::size_t>(cn)) == u"ApplicationFrameWindow") {
    ctx.current_frame = std::move(record);
    (void)win32::EnumChildWindows(window, &enum_frame_children, context);
  }
  return 1;
}

// Adds the frame's title, app id and handle under each child's process id. The frame itself was
// recorded under its own process, so children of that process are skipped, and repeated children
// of another process add only one record.
std::int32_t enum_frame_children(std::uint64_t window, std::intptr_t context) {
  auto& ctx = context_of(context);
  win32::DWORD pid = 0;
  win32::GetWindowThreadProcessId(window, &pid);
  if (pid == 0 || !ctx.current_frame) return 1;
  const auto& frame = *ctx.current_frame;
  bool known = std::any_of(ctx.windows.begin(), ctx.windows.end(), [&](const WindowRecord& r) {
    return r.process_id == pid && r.window == frame.window;
  });
  if (known) return 1;
  ctx.windows.push_back(WindowRecord{frame.title, frame.app_id, frame.window, pid});
  return 1;
}

std::vector<PlayerProcess> list_player_processes() {
  // COM is set up around the window enumeration, since window_app_id reads property stores during
  // it.
  const std::int32_t com = winrt::CoInitializeEx(nullptr, winrt::COINIT_MULTITHREADED);
  const bool com_ok = com >= 0;

  WindowEnumContext ctx;
  (void)win32::EnumWindows(&enum_visible_windows, reinterpret_cast<std::intptr_t>(&ctx));

  std::vector<PlayerProcess> out;
  auto snapshot = win32::CreateToolhelp32Snapshot(win32::TH32CS_SNAPPROCESS, 0);
  if (snapshot) {
    win32::PROCESSENTRY32W entry;
    // dwSize must be set before Process32FirstW reads into the entry.
    entry.dwSize = sizeof(entry);
    for (auto step = win32::Process32FirstW(*snapshot, entry); step; step = win32::Process32NextW(*snapshot, entry)) {
      auto process = win32::OpenProcess(win32::PROCESS_QUERY_LIMITED_INFORMATION, 0, entry.th32ProcessID);
      if (!process) continue;
      win32::FILETIME created, exited, kernel, user;
      // A failed time query or a non-zero exit time skips the process, and its handle is closed on
      // that path too.
      if (!win32::GetProcessTimes(*process, created, exited, kernel, user) || exited.dwLowDateTime != 0 ||
          exited.dwHighDateTime != 0) {
        win32::CloseHandle(*process);
        continue;
      }
      std::string exe = text_of(entry.szExeFile.data(), entry.szExeFile.size());

      std::array<win32::WCHAR, app_id_units> id_buffer{};
      // `length` goes in as the buffer size and comes back including the terminator. A 20-unit id
      // returns 21, so 20 units are read. When the call fails, the executable name stays as the
      // app id.
      std::uint32_t length = app_id_units;
      std::string app_id = exe;
      if (win32::GetApplicationUserModelId(*process, &length, id_buffer.data()) == win32::ERROR_SUCCESS) {
        std::size_t units = length == 0 ? 0 : std::min<std::size_t>(length - 1, id_buffer.size());
        app_id = base::utf16_to_utf8(std::u16string_view(id_buffer.data(), units));
      }

      std::string_view stem = exe;
      // Only a lowercase ".exe" is stripped. display_name_for_app_id lowercases its input, so
      // "VLC.EXE" still maps.
      if (stem.size() >= 4 && stem.ends_with(".exe")) stem.remove_suffix(4);
      std::string display = display_name_for_app_id(stem);
      // The creation time is part of the identity, so a reused process id yields a different
      // identity. Windowed entries append the window handle as the last segment, which
      // window_handle_of_identity parses back.
      std::string identity = fmt::format("{}:{}:{}", entry.th32ProcessID, created.dwHighDateTime, created.dwLowDateTime);

      bool any_window = false;
      for (const auto& w : ctx.windows) {
        if (w.process_id != entry.th32ProcessID) continue;
        any_window = true;
        // A window's own app id takes precedence over the process's.
        out.push_back(PlayerProcess{w.app_id.value_or(app_id), display, fmt::format("{}:{}", identity, w.window), w.title});
      }
      if (!any_window) out.push_back(PlayerProcess{app_id, display, identity, std::nullopt});
      win32::CloseHandle(*process);
    }
    win32::CloseHandle(*snapshot);
  }

  // The stable sort keeps the snapshot order within the titled and untitled groups.
  std::stable_sort(out.begin(), out.end(), [](const PlayerProcess& a, const PlayerProcess& b) {
    return a.window_title.has_value() && !b.window_title.has_value();
  });
  if (com_ok) winrt::CoUninitialize();
  return out;
}

// Returns the name of the first row whose needle occurs in the lowercased id, checking rows in
// table order. For example, "Spotify.exe" becomes "Spotify". An id that matches no row is returned
// unchanged.
std::string display_name_for_app_id(std::string_view app_id) {
  struct Row {
    std::string_view needle;
    std::string_view name;
  };
  static constexpr std::array<Row, 10> rows = {{
      {"msedge", "Edge"},
      {"chrome", "Chrome"},
      {"firefox", "Firefox"},
      {"spotify", "Spotify"},
      {"vlc", "VLC"},
      {"wmplayer", "Windows Media Player"},
      {"applemusic", "Apple Music"},
      {"itunes", "Apple Music"},
      {"groove", "Groove Music"},
      {"zunemusic", "Groove Music"},
  }};
  const std::string lower = ascii_lowercase(app_id);
  for (const auto& r : rows)
    if (lower.find(r.needle) != std::string::npos) return std::string(r.name);
  return std::string(app_id);
}

}  // namespace pordavix::core
