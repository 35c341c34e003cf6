#pragma once
// Helpers for tests of the media thread on the emulated desktop: a fresh desktop, the handle,
// its events, and a barrier that returns once the media thread has handled everything queued.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/media/windows/windows_media.hpp"
#include "platform/media/media_driver.hpp"

namespace pordavix::core::testing {

using platform::MediaDriver;

inline MediaDriver::SessionState session_spec(std::u16string app_id, std::u16string title = u"Song",
                                              std::int32_t status = 4) {
  MediaDriver::SessionState s;
  s.app_id = std::move(app_id);
  s.title = std::move(title);
  s.artist = u"Artist";
  s.album_title = u"Album";
  s.playback_status = status;
  return s;
}

class MediaThreadFixture : public ::testing::Test {
 protected:
  void TearDown() override { media.reset(); }

  // Starts the media thread and takes its events.
  void start(MediaOptions options = {}) {
    auto started = WindowsMedia::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    media = std::move(*started);
    auto rx = media->take_media_events();
    ASSERT_TRUE(rx.has_value());
    events = std::move(*rx);
  }

  // Every callback fired so far has posted its request, and the media thread has handled every
  // request queued before this call.
  void settle() {
    driver.wait_idle();
    (void)media->session_is_live("barrier");
  }

  std::vector<MediaEvent> drain() {
    std::vector<MediaEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  MediaDriver driver = MediaDriver::install_fresh();
  std::shared_ptr<WindowsMedia> media;
  base::Receiver<MediaEvent> events;
};

inline const MediaEvent sessions_changed{MediaEvent::SessionsChanged{}};

}  // namespace pordavix::core::testing
