#pragma once
// A message box as MessageBoxW offers it: a modal box with a caption, a text, an icon and one of
// the standard button sets, answered with the id of the chosen button.
//
// On this platform it is a GTK dialog kept above other windows; it needs a display and starts
// GTK in the calling process when it is not started yet, so call it from the thread that owns
// GTK in this process (or from a process that uses GTK for nothing else).
//
// Tests answer the box without showing it: in builds with the test switches
// (test_switches.hpp), the variable PORDAVIX_TEST_MESSAGE_BOX, set to "<button id>" or
// "<button id>:<file>", makes every box answer with that id at once, after appending one JSON
// line {"caption","text","type"} to the file when one is named. Other builds ignore it.
#include <cstdint>
#include <string_view>

namespace pordavix::platform {

inline constexpr std::uint32_t MB_OK = 0x0;
inline constexpr std::uint32_t MB_OKCANCEL = 0x1;
inline constexpr std::uint32_t MB_ABORTRETRYIGNORE = 0x2;
inline constexpr std::uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr std::uint32_t MB_YESNO = 0x4;
inline constexpr std::uint32_t MB_RETRYCANCEL = 0x5;
inline constexpr std::uint32_t MB_ICONERROR = 0x10;
inline constexpr std::uint32_t MB_ICONQUESTION = 0x20;
inline constexpr std::uint32_t MB_ICONWARNING = 0x30;
inline constexpr std::uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr std::uint32_t MB_SYSTEMMODAL = 0x1000;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows the box with no owner window and waits for the answer. Closing the box answers as its
// Cancel button does (OK for a box with only OK; boxes without either cannot be closed).
// 0 when no box can be shown (no display, an unknown button set).
[[nodiscard]] int message_box(std::string_view text, std::string_view caption, std::uint32_t type);

}  // namespace pordavix::platform
