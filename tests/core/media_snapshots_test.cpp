// link: pordavix_core_media
// Reading a session into a snapshot and its thumbnail into artwork, with every degradation.
#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "core/media/windows/snapshots.hpp"
#include "platform/media/media_driver.hpp"

namespace pordavix::core {
namespace {

using platform::MediaDriver;
using platform::PlatformError;
namespace winrt = platform::winrt;

// Fixed reading of the manual clock in Unix milliseconds. Snapshots fall back to it when a session
// gives no usable update time.
constexpr std::uint64_t now_ms = 1'700'000'000'000ULL;

class Snapshots : public ::testing::Test {
 protected:
  std::shared_ptr<MediaSessionManager> manager() {
    // Each result is dereferenced straight away, so the fixture assumes the emulated manager is
    // always served.
    return *(*winrt::GetActivationFactory(winrt::SESSION_MANAGER_CLASS))->RequestAsync();
  }
  // The session is looked up afresh on every call, by exact id.
  std::shared_ptr<MediaSession> session(std::string_view id) { return *find_live_session(*manager(), id); }
  // Reads with the fixture's manual clock, so time fallbacks equal now_ms.
  SessionSnapshot snapshot(std::string_view id) { return read_session_snapshot(id, *session(id), clock); }

  MediaDriver driver = MediaDriver::install_fresh();
  base::ManualClock clock{now_ms};
};

// Raw values as a session reports them. Status 5 and repeat 2 are platform codes. Times are in
// 100-ns ticks, 10,000 per millisecond. The last update is a FILETIME 500 ms before now.
MediaDriver::SessionState full_session() {
  return {.app_id = u"Spotify.exe",
          .title = u"Song",
          .artist = u"Artist",
          .album_title = u"Album",
          .playback_status = 5,
          .shuffle_active = true,
          .auto_repeat_mode = 2,
          .end_ticks = 180'000 * 10'000LL,
          .position_ticks = 42'000 * 10'000LL,
          .last_updated_ticks = platform::filetime_of_unix_ms(now_ms - 500)};
}

TEST_F(Snapshots, ReadsEveryField) {
  driver.add_session(full_session());
  SessionSnapshot s = snapshot("Spotify.exe");
  EXPECT_EQ(s.id, "Spotify.exe");
  EXPECT_EQ(s.app_name, "Spotify");
  EXPECT_EQ(s.window_title, std::nullopt);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.title, "Song");
  EXPECT_EQ(s.artist, "Artist");
  EXPECT_EQ(s.album, "Album");
  EXPECT_EQ(s.status, PlaybackStatus::Paused);
  // 42,000 × 10,000 ticks divided by 10,000 ticks per ms gives 42,000 ms.
  EXPECT_EQ(s.position_ms, 42'000u);
  EXPECT_EQ(s.duration_ms, 180'000u);
  // The FILETIME comes back as Unix milliseconds, exactly 500 before the clock.
  EXPECT_EQ(s.position_updated_at, now_ms - 500);
  EXPECT_EQ(s.shuffle_active, true);
  EXPECT_EQ(s.repeat_mode, RepeatMode::All);
  // All eight capabilities are reported as enabled by the scripted session.
  EXPECT_EQ(s.capabilities, (SessionCapabilities{true, true, true, true, true, true, true, true}));
}

TEST_F(Snapshots, EachFailedReadDegradesItsField) {
  struct Case {
    const char* name;
    std::function<void(MediaDriver&)> fault;
    // Cases are described by how they change the full snapshot, so each lists only the fields its
    // fault should touch.
    std::function<void(SessionSnapshot&)> expect;  // turns the full snapshot into the expected one
  };
  const PlatformError boom{platform::E_FAIL_HR, "boom"};
  const Case cases[] = {
      {"media properties fail", [&](MediaDriver& d) { d.fail("TryGetMediaPropertiesAsync", boom); },
       [](SessionSnapshot& s) { s.title = s.artist = s.album = std::nullopt; }},
      {"media properties empty", [](MediaDriver& d) { d.empty("TryGetMediaPropertiesAsync"); },
       [](SessionSnapshot& s) { s.title = s.artist = s.album = std::nullopt; }},
      {"title fails", [&](MediaDriver& d) { d.fail("Title", boom); }, [](SessionSnapshot& s) { s.title.reset(); }},
      {"artist empty", [](MediaDriver& d) { d.empty("Artist"); }, [](SessionSnapshot& s) { s.artist.reset(); }},
      {"playback info fails", [&](MediaDriver& d) { d.fail("GetPlaybackInfo", boom); },
       [](SessionSnapshot& s) {
         // Without playback info, status defaults to Stopped, capabilities to their defaults, and
         // shuffle and repeat become unknown.
         s.status = PlaybackStatus::Stopped;
         s.capabilities = {};
         s.shuffle_active.reset();
         s.repeat_mode.reset();
       }},
      {"status fails", [&](MediaDriver& d) { d.fail("PlaybackStatus", boom); },
       [](SessionSnapshot& s) { s.status = PlaybackStatus::Stopped; }},
      {"controls empty", [](MediaDriver& d) { d.empty("PlaybackInfo.Controls"); },
       [](SessionSnapshot& s) { s.capabilities = {}; }},
      {"seek flag fails", [&](MediaDriver& d) { d.fail("IsPlaybackPositionEnabled", boom); },
       [](SessionSnapshot& s) { s.capabilities.seek = false; }},
      {"shuffle flag fails", [&](MediaDriver& d) { d.fail("IsShuffleEnabled", boom); },
       [](SessionSnapshot& s) { s.capabilities.shuffle.reset(); }},
      {"shuffle state fails", [&](MediaDriver& d) { d.fail("PlaybackInfo.IsShuffleActive", boom); },
       [](SessionSnapshot& s) { s.shuffle_active.reset(); }},
      {"shuffle value unreadable", [&](MediaDriver& d) { d.fail("IsShuffleActive.Value", boom); },
       [](SessionSnapshot& s) { s.shuffle_active.reset(); }},
      {"repeat absent", [](MediaDriver& d) { d.empty("PlaybackInfo.AutoRepeatMode"); },
       [](SessionSnapshot& s) { s.repeat_mode.reset(); }},
      {"timeline fails", [&](MediaDriver& d) { d.fail("GetTimelineProperties", boom); },
       [](SessionSnapshot& s) {
         s.position_ms.reset();
         s.duration_ms.reset();
         // Without a timeline, position and duration are unknown and the update time falls back to
         // the clock.
         s.position_updated_at = now_ms;
       }},
      {"position fails", [&](MediaDriver& d) { d.fail("Position", boom); },
       [](SessionSnapshot& s) { s.position_ms.reset(); }},
      {"update time fails", [&](MediaDriver& d) { d.fail("LastUpdatedTime", boom); },
       [](SessionSnapshot& s) { s.position_updated_at = now_ms; }},
      {"end time fails", [&](MediaDriver& d) { d.fail("EndTime", boom); },
       [](SessionSnapshot& s) { s.duration_ms.reset(); }},
  };
  driver.add_session(full_session());
  // The full snapshot is read once before any fault. The same session object is reused, so the
  // faults act on reading, not on lookup.
  const SessionSnapshot full = snapshot("Spotify.exe");
  auto sess = session("Spotify.exe");
  for (const auto& c : cases) {
    // Faults are cleared first so each case sees only its own.
    driver.clear_faults();
    c.fault(driver);
    SessionSnapshot expected = full;
    c.expect(expected);
    EXPECT_EQ(read_session_snapshot("Spotify.exe", *sess, clock), expected) << c.name;
  }
}

TEST_F(Snapshots, RawValuesMapAsWindowsDefinesThem) {
  struct Case {
    std::int32_t status;
    PlaybackStatus expected;
  };
  auto key = driver.add_session({.app_id = u"a"});
  // Only 4 and 5 map to Playing and Paused. Every other value, including the unknown 77, reads as
  // Stopped.
  for (auto [raw, expected] : {Case{0, PlaybackStatus::Stopped}, Case{1, PlaybackStatus::Stopped},
                               Case{2, PlaybackStatus::Stopped}, Case{3, PlaybackStatus::Stopped},
                               Case{4, PlaybackStatus::Playing}, Case{5, PlaybackStatus::Paused},
                               Case{77, PlaybackStatus::Stopped}}) {
    driver.update_session(key, [&](auto& s) { s.playback_status = raw; });
    EXPECT_EQ(snapshot("a").status, expected) << raw;
  }
  // Out-of-range repeat values such as 9 and -1 read as Off.
  for (auto [raw, expected] : {std::pair{0, RepeatMode::Off}, std::pair{1, RepeatMode::One},
                               std::pair{2, RepeatMode::All}, std::pair{9, RepeatMode::Off},
                               std::pair{-1, RepeatMode::Off}}) {
    driver.update_session(key, [&](auto& s) { s.auto_repeat_mode = raw; });
    EXPECT_EQ(snapshot("a").repeat_mode, expected) << raw;
  }
  driver.update_session(key, [](auto& s) {
    s.title = u"";
    s.artist = u"  ";
    s.position_ticks = -5;
    s.end_ticks = 0;
    s.last_updated_ticks = 12;  // before 1970
  });
  auto s = snapshot("a");
  // An empty title is dropped, but whitespace-only text is kept.
  EXPECT_EQ(s.title, std::nullopt);
  EXPECT_EQ(s.artist, "  ");  // kept as it is
  // A negative position clamps to 0. An end of 0 means no duration. An update time before the Unix
  // epoch clamps to 0.
  EXPECT_EQ(s.position_ms, 0u);
  EXPECT_EQ(s.duration_ms, std::nullopt);
  EXPECT_EQ(s.position_updated_at, 0u);
  // With no timeline at all, the update time falls back to the clock as in the failure case.
  driver.update_session(key, [](auto& s) { s.has_timeline = false; });
  s = snapshot("a");
  EXPECT_EQ(s.position_ms, std::nullopt);
  EXPECT_EQ(s.duration_ms, std::nullopt);
  EXPECT_EQ(s.position_updated_at, now_ms);
}

TEST_F(Snapshots, LookupIsExactAndTellsMissingFromFailed) {
  driver.add_session({.app_id = u"Spotify.exe", .title = u"first"});
  driver.add_session({.app_id = u"spotify.exe", .title = u"lower"});
  driver.add_session({.app_id = u"Spotify.exe", .title = u"second"});
  // With duplicate ids the first session wins, and ids are compared case-sensitively.
  EXPECT_EQ(snapshot("Spotify.exe").title, "first");
  EXPECT_EQ(snapshot("spotify.exe").title, "lower");
  EXPECT_EQ(find_live_session(*manager(), "SPOTIFY.EXE").error(), MediaError::session_not_found("SPOTIFY.EXE"));

  driver.fail("SourceAppUserModelId", {platform::E_FAIL_HR, ""}, "Spotify.exe", 1);
  EXPECT_EQ(snapshot("Spotify.exe").title, "second");  // a session whose id cannot be read is skipped
  driver.fail("SessionList.Size", {platform::E_FAIL_HR, ""}, std::nullopt, 1);
  // A failing session-list size ends as session_not_found, not as a platform error.
  EXPECT_EQ(find_live_session(*manager(), "Spotify.exe").error().kind, MediaError::Kind::SessionNotFound);

  base::log::ScopedCapture capture;
  driver.fail("GetSessions", {platform::E_ACCESSDENIED_HR, "Access is denied."}, std::nullopt, 1);
  // The platform error message is the API's text followed by the HRESULT in hex.
  EXPECT_EQ(find_live_session(*manager(), "Spotify.exe").error(),
            MediaError::platform("Access is denied. (0x80070005)"));
  // An empty GetSessions result is also a platform error, logged with HRESULT 0x00000000.
  driver.empty("GetSessions", std::nullopt, 1);
  EXPECT_EQ(find_live_session(*manager(), "Spotify.exe").error().kind, MediaError::Kind::Platform);
  auto events = capture->with_message("native playback trace");
  // Only the two API failures are logged under this message; the not-found cases add no entries.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, base::log::Level::Warn);
  EXPECT_EQ(events[0].fields["event"], "live_lookup_api_failed");
  EXPECT_EQ(events[0].fields["hresult"], "0x80070005");
  EXPECT_EQ(events[1].fields["hresult"], "0x00000000");
}

TEST_F(Snapshots, ArtworkIsReadAsTheStreamReportsIt) {
  auto key = driver.add_session({.app_id = u"a"});
  auto art = [&] { return read_artwork(*session("a")); };
  EXPECT_EQ(art(), std::nullopt);  // no thumbnail

  driver.set_thumbnail(key, MediaDriver::ThumbnailState{u"image/jpeg", {1, 2, 3, 4}});
  // Without an explicit size, the stream reports the length of its data.
  EXPECT_EQ(art(), (Artwork{"image/jpeg", {1, 2, 3, 4}}));

  // A stream that reports more than it has gives what it has.
  driver.set_thumbnail(key, MediaDriver::ThumbnailState{u"image/png", {9, 8}, 100});
  EXPECT_EQ(art(), (Artwork{"image/png", {9, 8}}));
  // Only the low 32 bits of the size count: 2^32 + 1 reads one byte.
  driver.set_thumbnail(key, MediaDriver::ThumbnailState{u"image/png", {9, 8}, (1ULL << 32) + 1});
  EXPECT_EQ(art(), (Artwork{"image/png", {9}}));
  // A stream that reports a size and yields no bytes has no thumbnail, never an empty one.
  driver.set_thumbnail(key, MediaDriver::ThumbnailState{u"image/png", {}, 10});
  EXPECT_EQ(art(), std::nullopt);
  // Sizes of 0, and beyond the cap, give nothing without reading.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1} << 32, std::uint64_t{max_artwork_bytes} + 1,
                             std::uint64_t{0xFFFFFFFFu}}) {
    driver.set_thumbnail(key, MediaDriver::ThumbnailState{u"image/png", {9, 8}, size});
    EXPECT_EQ(art(), std::nullopt) << size;
  }
  // Only the four thumbnails with a readable size reached ReadAsync. A missing thumbnail and the
  // rejected sizes stopped before it.
  EXPECT_EQ(driver.call_count("ReadAsync"), 4u);

  driver.set_thumbnail(key, MediaDriver::ThumbnailState{u"image/png", {7}});
  for (const char* call : {"TryGetMediaPropertiesAsync", "Thumbnail", "OpenReadAsync", "ContentType", "Stream.Size",
                           "Buffer.Create", "ReadAsync", "Buffer.Length", "FromBuffer", "ReadBytes"}) {
    driver.clear_faults();
    driver.fail(call, {platform::E_FAIL_HR, ""});
    EXPECT_EQ(art(), std::nullopt) << call;
  }
  driver.clear_faults();
  // Once cleared, the same thumbnail reads whole, so the faults alone caused the misses.
  EXPECT_EQ(art(), (Artwork{"image/png", {7}}));
}

}  // namespace
}  // namespace pordavix::core
