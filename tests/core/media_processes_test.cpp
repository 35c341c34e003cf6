// link: pordavix_core_media
// The process and window list that players are matched against, on the emulated desktop.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/media/windows/processes.hpp"
#include "platform/media/media_driver.hpp"

namespace pordavix::core {
namespace {

using platform::MediaDriver;

// Builds the expected process identity: pid, then the high and low 32 bits of the creation time,
// joined by colons. For example, pid 7 created at 0x0000000100000002 gives "7:1:2". Window entries
// append ":hwnd" as a fourth part.
std::string identity(std::uint32_t pid, std::uint64_t created) {
  return fmt::format("{}:{}:{}", pid, created >> 32, created & 0xFFFFFFFFu);
}

// Gtest builds a new fixture for each test, so each test gets its own freshly installed emulated
// desktop.
class PlayerProcesses : public ::testing::Test {
 protected:
  MediaDriver driver = MediaDriver::install_fresh();
};

TEST_F(PlayerProcesses, TitledWindowsComeFirstWithFourPartIdentities) {
  auto idle = driver.add_player({.exe_file = u"svchost.exe"});
  auto vlc = driver.add_player({.exe_file = u"vlc.exe", .window_title = u"Song - VLC"});
  auto second = driver.add_window({.pid = vlc.pid, .title = u"Playlist"});
  driver.add_window({.pid = vlc.pid, .title = u"hidden", .visible = false});
  // The hidden window and the untitled one add no entries. That leaves three: VLC's two titled
  // windows and the windowless svchost.
  driver.add_window({.pid = vlc.pid, .title = u""});

  auto list = list_player_processes();
  ASSERT_EQ(list.size(), 3u);
  // The display name comes from the executable with ".exe" dropped, mapped through the
  // display-name table ("vlc" to "VLC").
  EXPECT_EQ(list[0], (PlayerProcess{"vlc.exe", "VLC", fmt::format("{}:{}", identity(vlc.pid, vlc.creation_time), vlc.hwnd),
                                    "Song - VLC"}));
  EXPECT_EQ(list[1].window_identity, fmt::format("{}:{}", identity(vlc.pid, vlc.creation_time), second));
  EXPECT_EQ(list[1].window_title, "Playlist");
  // A process with no titled window comes after the titled ones, with only its three-part identity
  // and no title.
  EXPECT_EQ(list[2], (PlayerProcess{"svchost.exe", "svchost", identity(idle.pid, idle.creation_time), std::nullopt}));
  // Listing must close every handle it opens, even for processes it leaves out.
  EXPECT_EQ(driver.open_handles(), 0u);
}

TEST_F(PlayerProcesses, ApplicationIdsPreferTheWindowsThenTheProcesses) {
  auto p = driver.add_player({.exe_file = u"msedge.exe",
                              .process_app_id = u"MSEdge",
                              .window_title = u"YouTube",
                              .window_app_id = u"Chrome.YouTube"});
  driver.add_window({.pid = p.pid, .title = u"Other tab"});
  driver.add_player({.exe_file = u"GAME.EXE"});
  auto list = list_player_processes();
  ASSERT_EQ(list.size(), 3u);
  // A window's own app id beats the process's. The second window has none of its own, so it falls
  // back to the process id "MSEdge".
  EXPECT_EQ(list[0].app_id, "Chrome.YouTube");
  EXPECT_EQ(list[0].display_name, "Edge");  // from the executable, not the id
  EXPECT_EQ(list[1].app_id, "MSEdge");
  // An upper-case extension is not an ".exe" suffix.
  EXPECT_EQ(list[2].app_id, "GAME.EXE");
  // No table row matches and the upper-case extension is not stripped, so the display name stays
  // the full file name.
  EXPECT_EQ(list[2].display_name, "GAME.EXE");
}

TEST_F(PlayerProcesses, StoreAppsInFrameWindowsAreListedUnderTheirOwnProcess) {
  auto host = driver.add_process({.exe_file = u"ApplicationFrameHost.exe"});
  auto app = driver.add_process({.exe_file = u"Music.UI.exe", .app_id = u"Microsoft.ZuneMusic!App"});
  auto frame = driver.add_window(
      {.pid = host, .title = u"Groove", .class_name = u"ApplicationFrameWindow", .app_id = u"Microsoft.ZuneMusic!App"});
  driver.add_window({.pid = host, .title = u"", .visible = false, .parent = frame});
  // The Store app's visible child inside the frame makes the frame count for the app's process.
  // The frame's own process still yields an entry of its own.
  driver.add_window({.pid = app, .title = u"", .parent = frame});

  auto list = list_player_processes();
  ASSERT_EQ(list.size(), 2u);
  // Only the pid part of the identity is compared here.
  EXPECT_EQ(list[0].window_identity.substr(0, list[0].window_identity.find(':')), std::to_string(host));
  EXPECT_EQ(list[1].window_identity.substr(0, list[1].window_identity.find(':')), std::to_string(app));
  EXPECT_EQ(list[1].window_title, "Groove");
  EXPECT_EQ(list[1].app_id, "Microsoft.ZuneMusic!App");
  // The window part of the app's identity is the frame's handle, and its title and app id come
  // from the frame.
  EXPECT_TRUE(list[1].window_identity.ends_with(":" + std::to_string(frame)));
}

TEST_F(PlayerProcesses, ARestartedProcessGetsANewIdentity) {
  auto first = driver.add_player({.exe_file = u"Spotify.exe"});
  auto before = list_player_processes();
  driver.end_process(first.pid);
  // The same pid is reused, so only the creation time inside the identity tells the two processes
  // apart.
  driver.add_process({.pid = first.pid, .exe_file = u"Spotify.exe"});
  auto after = list_player_processes();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(before[0].window_identity, after[0].window_identity);
}

TEST_F(PlayerProcesses, FailuresLeaveOutOnlyWhatTheyConcern) {
  auto exited = driver.add_player({.exe_file = u"zombie.exe"});
  // A process that has exited but is still listed, and one that cannot be opened, are both left
  // out of the list.
  driver.end_process(exited.pid, /*keep_listed=*/true);
  driver.add_process({.exe_file = u"locked.exe", .openable = false});
  auto ok = driver.add_player({.exe_file = u"vlc.exe", .process_app_id = u"VideoLAN.VLC", .window_title = u"\xD800x"});
  // The app-id lookup fails only for vlc.exe, so its id falls back to the executable name with its
  // extension.
  driver.fail("GetApplicationUserModelId", {platform::E_ACCESSDENIED_HR, ""}, "vlc.exe");
  // A failing window property store removes only the window-level app ids; the window is still
  // listed.
  driver.fail("SHGetPropertyStoreForWindow", {platform::E_FAIL_HR, ""});

  auto list = list_player_processes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].app_id, "vlc.exe");
  EXPECT_EQ(list[0].window_title, "\xEF\xBF\xBDx");  // an unpaired surrogate becomes U+FFFD
  EXPECT_TRUE(list[0].window_identity.ends_with(std::to_string(ok.hwnd)));

  // Without the process snapshot, nothing can be listed, and handles must still all be closed.
  driver.fail("CreateToolhelp32Snapshot", {platform::E_ACCESSDENIED_HR, ""});
  EXPECT_TRUE(list_player_processes().empty());
  EXPECT_EQ(driver.open_handles(), 0u);
}

TEST_F(PlayerProcesses, LongTextsAreCutAtTheBufferLimits) {
  std::u16string exe(300, u'a');
  std::u16string title(5000, u't');
  std::u16string app_id(600, u'i');
  // The executable is 300 units, the title 5000 and the id 600, each beyond its buffer.
  driver.add_player({.exe_file = exe, .process_app_id = app_id, .window_title = title});
  auto list = list_player_processes();
  ASSERT_EQ(list.size(), 1u);
  // 4095 units of title survive, and the executable is cut to 260.
  EXPECT_EQ(list[0].window_title->size(), 4095u);
  EXPECT_EQ(list[0].display_name.size(), 260u);
  // An id that does not fit the 512-unit buffer falls back to the executable name.
  EXPECT_EQ(list[0].app_id, std::string(260, 'a'));
}

}  // namespace
}  // namespace pordavix::core
