// link: pordavix_platform_media
#include <gtest/gtest.h>

#include <atomic>

#include "base/thread.hpp"
#include "platform/media/media_driver.hpp"
#include "platform/media/media_sessions.hpp"
#include "platform/media/windows_processes.hpp"

namespace pordavix::platform {
namespace {

using namespace winrt;

std::shared_ptr<GlobalSystemMediaTransportControlsSessionManager> manager() {
  auto factory = GetActivationFactory(SESSION_MANAGER_CLASS);
  EXPECT_TRUE(factory.has_value());
  auto m = (*factory)->RequestAsync();
  EXPECT_TRUE(m.has_value());
  return *m;
}

// Adding a session raises SessionsChanged once, and the handler runs on the thread named
// "winrt-events", not on the test thread. After the handler is removed, removing the session
// leaves the count at 1.
TEST(MediaEmulation, HandlersRunOnThePlatformThreadAndStopAfterRemoval) {
  auto driver = MediaDriver::install_fresh();
  auto m = manager();
  std::atomic<int> calls{0};
  std::optional<std::string> thread;
  auto token = m->SessionsChanged([&] {
    thread = base::current_thread_name();
    ++calls;
  });
  ASSERT_TRUE(token.has_value());
  // The key that add_session returns is what remove_session takes later to drop the same session.
  auto key = driver.add_session({.app_id = u"Spotify.exe"});
  // Events are delivered asynchronously, so the counts are read only after wait_idle.
  driver.wait_idle();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(thread, "winrt-events");
  // Passing the token to the same SessionsChanged name unregisters the handler, which is why the
  // later removal is not counted.
  ASSERT_TRUE(m->SessionsChanged(*token).has_value());
  driver.remove_session(key);
  driver.wait_idle();
  EXPECT_EQ(calls.load(), 1);
}

// A player that appears with its metadata set raises its media-properties change once its
// session can be followed: whoever subscribes first hears it, once; a session without metadata,
// or whose player does not announce it, raises nothing.
TEST(MediaEmulation, APlayerThatAppearsWithMediaAnnouncesItToItsFirstSubscriber) {
  // Three sessions cover the cases. with.exe has metadata and announces it, bare.exe announces but
  // has no metadata, and quiet.exe has a title but does not announce.
  auto driver = MediaDriver::install_fresh();
  driver.add_session({.app_id = u"with.exe",
                      .thumbnail = MediaDriver::ThumbnailState{u"image/png", {1, 2, 3}},
                      .announces_media = true});
  driver.add_session({.app_id = u"bare.exe", .announces_media = true});
  driver.add_session({.app_id = u"quiet.exe", .title = u"Song"});
  // GetAt indexes follow the order of add_session, which the next three lines rely on.
  auto list = *manager()->GetSessions();
  std::atomic<int> with_calls{0}, bare_calls{0}, quiet_calls{0};
  auto with = *list->GetAt(0);
  auto bare = *list->GetAt(1);
  auto quiet = *list->GetAt(2);
  ASSERT_TRUE(with->MediaPropertiesChanged([&] { ++with_calls; }).has_value());
  ASSERT_TRUE(bare->MediaPropertiesChanged([&] { ++bare_calls; }).has_value());
  ASSERT_TRUE(quiet->MediaPropertiesChanged([&] { ++quiet_calls; }).has_value());
  driver.wait_idle();
  EXPECT_EQ(with_calls.load(), 1);
  EXPECT_EQ(bare_calls.load(), 0);
  EXPECT_EQ(quiet_calls.load(), 0);
  // Announced once: a later subscriber hears only later changes.
  std::atomic<int> later_calls{0};
  // This second handler on with.exe subscribes after the one-time announcement, so it stays at 0
  // until the metadata changes.
  ASSERT_TRUE(with->MediaPropertiesChanged([&] { ++later_calls; }).has_value());
  driver.wait_idle();
  EXPECT_EQ(with_calls.load(), 1);
  EXPECT_EQ(later_calls.load(), 0);
  // set_media changes the metadata, which reaches every handler still registered. That takes
  // with_calls from 1 to 2 and later_calls from 0 to 1.
  ASSERT_TRUE(driver.set_media(*driver.find_session(u"with.exe"), u"Song", u"", u""));
  driver.wait_idle();
  EXPECT_EQ(with_calls.load(), 2);
  EXPECT_EQ(later_calls.load(), 1);
}

TEST(MediaEmulation, FaultsAreScopedAndCounted) {
  auto driver = MediaDriver::install_fresh();
  driver.add_session({.app_id = u"a.exe", .title = u"A"});
  driver.add_session({.app_id = u"b.exe", .title = u"B"});
  driver.fail("MediaProperties.Title", {E_FAIL_HR, "boom"}, "b.exe", 1);
  driver.empty("GetPlaybackInfo", "a.exe");
  auto list = *manager()->GetSessions();
  auto a = *list->GetAt(0);
  auto b = *list->GetAt(1);
  EXPECT_EQ(*(*a->TryGetMediaPropertiesAsync())->Title(), u"A");
  // The display text joins the rule's message with E_FAIL_HR in hex.
  EXPECT_EQ((*b->TryGetMediaPropertiesAsync())->Title().error().display(), "boom (0x80004005)");
  EXPECT_EQ(*(*b->TryGetMediaPropertiesAsync())->Title(), u"B");  // only once
  EXPECT_EQ(*a->GetPlaybackInfo(), nullptr);
  EXPECT_NE(*b->GetPlaybackInfo(), nullptr);
  // An index past the two sessions is an error, not a null session.
  EXPECT_FALSE(list->GetAt(2).has_value());
}

// TryPlayAsync is accepted and moves the status from 5 to 4. Turning controls.next off makes
// TrySkipNextAsync return false, yet that call is still logged. Once the session is removed, the
// object the test still holds answers with RPC_E_DISCONNECTED_HR, and that Pause does not reach
// the log, which keeps only 2 entries.
TEST(MediaEmulation, RemovedSessionDisconnectsAndTransportsAreLogged) {
  auto driver = MediaDriver::install_fresh();
  auto key = driver.add_session({.app_id = u"a.exe", .playback_status = 5});
  auto session = *(*manager()->GetSessions())->GetAt(0);
  EXPECT_EQ(session->TryPlayAsync(), true);
  EXPECT_EQ(driver.session(key)->playback_status, 4);
  driver.update_session(key, [](auto& s) { s.controls.next = false; });
  EXPECT_EQ(session->TrySkipNextAsync(), false);
  driver.remove_session(key);
  EXPECT_EQ(session->TryPauseAsync().error().hresult, RPC_E_DISCONNECTED_HR);
  ASSERT_EQ(driver.transport_calls().size(), 2u);
  EXPECT_EQ(driver.transport_calls()[1].call, "TrySkipNextAsync");
  EXPECT_FALSE(driver.transport_calls()[1].accepted);
}

// The log is bounded, but its numbers count every call: a reader tells how many calls came
// between two looks even when the log dropped some of them.
TEST(MediaEmulation, TransportLogKeepsTheLatestCallsAndNumbersEveryOne) {
  // The loop makes 10,005 calls against a log capped at 10,000. The 5 oldest entries are dropped,
  // so the numbering, counted from 1, runs from 6 to 10,005.
  auto driver = MediaDriver::install_fresh();
  driver.add_session({.app_id = u"a.exe", .playback_status = 5});
  auto session = *(*manager()->GetSessions())->GetAt(0);
  for (int i = 0; i < 10'005; ++i) ASSERT_TRUE(session->TryPlayAsync().has_value());
  const auto log = driver.transport_calls();
  ASSERT_EQ(log.size(), 10'000u);
  EXPECT_EQ(log.front().seq, 6u);
  EXPECT_EQ(log.back().seq, 10'005u);
}

// The thumbnail holds the bytes {1, 2, 3} but declares a size of 10. Size reports 10, yet a
// 10-byte read fills only 3.
TEST(MediaEmulation, ThumbnailStreamReadsAtMostItsBytes) {
  auto driver = MediaDriver::install_fresh();
  driver.add_session({.app_id = u"a.exe",
                      .thumbnail = MediaDriver::ThumbnailState{u"image/jpeg", {1, 2, 3}, 10}});
  auto props = *(*(*manager()->GetSessions())->GetAt(0))->TryGetMediaPropertiesAsync();
  auto stream = *(*props->Thumbnail())->OpenReadAsync();
  EXPECT_EQ(*stream->ContentType(), u"image/jpeg");
  EXPECT_EQ(*stream->Size(), 10u);
  auto buffer = *Buffer::Create(10);
  auto filled = *stream->ReadAsync(buffer, 10, InputStreamOptions::None);
  EXPECT_EQ(*filled->Length(), 3u);
  auto reader = *DataReader::FromBuffer(filled);
  std::array<std::uint8_t, 4> out{};
  // Reading 4 bytes from the 3-byte buffer fails as a whole, while reading exactly 3 succeeds.
  EXPECT_FALSE(reader->ReadBytes(out).has_value());
  EXPECT_TRUE(reader->ReadBytes(std::span(out).first(3)).has_value());
  EXPECT_EQ(out[2], 3);
  // A capacity of 0xFFFFFFFF is refused rather than allocated.
  EXPECT_FALSE(Buffer::Create(0xFFFFFFFFu).has_value());
}

TEST(MediaEmulation, WindowTextsFillFixedBuffers) {
  auto driver = MediaDriver::install_fresh();
  auto player = driver.add_player({.exe_file = u"vlc.exe", .window_title = u"abcdef"});
  win32::WCHAR buf[4];
  // A 4-character buffer takes 3 characters plus the terminator, and the return value counts only
  // the 3.
  EXPECT_EQ(win32::GetWindowTextW(player.hwnd, buf, 4), 3);
  EXPECT_EQ(std::u16string(buf), u"abc");
  auto snap = *win32::CreateToolhelp32Snapshot(win32::TH32CS_SNAPPROCESS, 0);
  // As on Windows, the walk refuses an entry whose size the caller did not set.
  win32::PROCESSENTRY32W e;
  EXPECT_EQ(win32::Process32FirstW(snap, e).error().hresult, win32::hresult_from_win32(win32::ERROR_BAD_LENGTH));
  e.dwSize = sizeof(e);
  ASSERT_TRUE(win32::Process32FirstW(snap, e).has_value());
  // The only process in the snapshot is the player that was added, so the next step reports
  // ERROR_NO_MORE_FILES.
  EXPECT_EQ(e.th32ProcessID, player.pid);
  EXPECT_EQ(win32::Process32NextW(snap, e).error().hresult, win32::hresult_from_win32(win32::ERROR_NO_MORE_FILES));
  // The open snapshot is counted as a handle until CloseHandle releases it.
  EXPECT_EQ(driver.open_handles(), 1u);
  win32::CloseHandle(snap);
  EXPECT_EQ(driver.open_handles(), 0u);
}

}  // namespace
}  // namespace pordavix::platform
