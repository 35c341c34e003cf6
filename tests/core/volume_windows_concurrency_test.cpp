// link: pordavix_core_volume
// The volume thread and its handle against the Core Audio emulation: start, the cached state,
// events from the system's changes, sets with clamping, following the default device, the
// failure texts, and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/volume/windows_volume.hpp"
#include "platform/audio/audio_emulation.hpp"

using namespace pordavix;
using namespace pordavix::core;
using platform::AudioDriver;
using platform::PlatformError;

namespace pordavix::core {
// Google Test finds this printer by argument-dependent lookup, so it must sit in the namespace of
// VolumeState; failed EXPECT_EQs then show the level and mute flag instead of raw bytes.
void PrintTo(const VolumeState& s, std::ostream* os) { *os << "{level " << s.level << ", muted " << s.muted << "}"; }
}  // namespace pordavix::core

namespace {

// Bounds every wait for a volume event, so a missing event fails the test after this long instead
// of hanging it.
constexpr auto kWait = std::chrono::seconds(20);

// Waits up to kWait for the next event; on a timeout it records a failure and returns a level of
// -1, which lies outside the 0 to 1 range the sets clamp to, so the caller's comparison fails too
// instead of reading an empty value.
VolumeState next_event(base::Receiver<VolumeState>& rx) {
  auto e = rx.recv_for(kWait);
  EXPECT_TRUE(e.has_value()) << "no volume event arrived";
  return e.value_or(VolumeState{-1.0f, false});
}

// Each test gets a fresh emulated driver whose default device is "spk" at level 0.4 and unmuted;
// start() is kept apart from SetUp so a test can arrange failures or levels before the volume
// thread reads the endpoint.
class WindowsVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.add_device("spk", "Speakers", 0.4f, false);
    ASSERT_TRUE(driver.set_default_device("spk"));
    // Lets the notifications caused by adding and selecting the device finish before the test body
    // runs.
    driver.wait_idle();
  }

  // Starts the volume thread, keeps its handle and takes the event receiver, which the handle
  // hands out only once.
  void start() {
    driver.wait_idle();  // what the test arranged is not seen as a change
    auto started = WindowsVolume::start();
    ASSERT_TRUE(started.has_value()) << started.error().detail;
    volume = std::move(*started);
    auto rx = volume->take_volume_events();
    ASSERT_TRUE(rx.has_value());
    events = std::move(*rx);
  }

  // Every notification the emulation has fired so far has been served once this returns: it
  // sets the default device's mute flag to what it is and consumes the events up to that
  // set's own, returning those before it.
  std::vector<VolumeState> sync() {
    driver.wait_idle();
    const auto device = driver.default_device();
    EXPECT_TRUE(device.has_value());
    // Setting the mute flag to the value it already has changes nothing on the device, yet the set
    // still travels through the thread's queue behind every pending notification and yields one
    // event of its own.
    const bool muted = device && driver.muted(*device).value_or(false);
    EXPECT_TRUE(volume->set_mute(muted).has_value());
    std::vector<VolumeState> seen;
    for (;;) {
      // try_recv does not block, so the loop drains exactly what was already queued when the set
      // returned.
      auto e = events.try_recv();
      if (!e) break;
      seen.push_back(*e);
    }
    // An empty list here means the sync set produced no event, so the marker the function relies
    // on is missing.
    EXPECT_FALSE(seen.empty());
    if (!seen.empty()) seen.pop_back();  // the sync set's own event
    return seen;
  }

  // Members are destroyed in reverse order, so the handle, and with it the thread that unregisters
  // from the driver, goes before the driver it talks to.
  AudioDriver driver = AudioDriver::install_fresh();
  std::unique_ptr<WindowsVolume> volume;
  base::Receiver<VolumeState> events;
};

}  // namespace

TEST_F(WindowsVolumeTest, StartReadsTheEndpointWithoutAnEventOnTheNamedThread) {
  base::log::ScopedCapture capture;
  start();
  // Start reads the endpoint's level and mute into the cache without posting them as an event.
  EXPECT_EQ(volume->volume_state(), (VolumeState{0.4f, false}));
  // sync returning nothing proves start posted no event of its own.
  EXPECT_TRUE(sync().empty());
  // The receiver was taken by start(), so a second take yields nothing.
  EXPECT_FALSE(volume->take_volume_events().has_value());

  for (const char* message : {"registered endpoint volume callback", "registered default device callback"}) {
    auto logged = capture->with_message(message);
    ASSERT_EQ(logged.size(), 1u) << message;
    EXPECT_EQ(logged[0].level, base::log::Level::Debug);
    EXPECT_EQ(logged[0].target, "pordavix_core::volume::windows");
    EXPECT_EQ(logged[0].fields.value("component", ""), "windows_volume");
    EXPECT_EQ(logged[0].thread_name, "pordavix-volume");
  }
}

TEST_F(WindowsVolumeTest, CachedStateIsZeroUntilTheFirstSuccessfulRead) {
  // Only the first GetMute fails, which is start's read; the cache therefore keeps its initial
  // zero until a later notification reads successfully.
  driver.fail_call("GetMute", PlatformError{platform::E_FAIL_HR, "Unspecified error"}, 1);
  start();
  EXPECT_EQ(volume->volume_state(), (VolumeState{0.0f, false}));
  driver.set_level("spk", 0.6f);
  // The notification's read succeeds and both the event and the cache pick up 0.6.
  EXPECT_EQ(next_event(events), (VolumeState{0.6f, false}));
  EXPECT_EQ(volume->volume_state(), (VolumeState{0.6f, false}));
}

TEST_F(WindowsVolumeTest, ChangesMadeByTheSystemArriveAsEvents) {
  start();
  driver.set_level("spk", 0.7f);
  EXPECT_EQ(next_event(events), (VolumeState{0.7f, false}));
  driver.set_mute("spk", true);
  EXPECT_EQ(next_event(events), (VolumeState{0.7f, true}));
  EXPECT_EQ(volume->volume_state(), (VolumeState{0.7f, true}));
}

TEST_F(WindowsVolumeTest, SetVolumeClampsAndKeepsTheRequestedLevel) {
  start();
  struct Case {
    float requested;
    float expected;
  };
  // Below-range requests clamp to 0 (-0.5 gives 0.0), above-range ones to 1 (1.7 gives 1.0), and
  // in-range ones pass unchanged.
  for (Case c : {Case{-0.5f, 0.0f}, Case{1.7f, 1.0f}, Case{0.25f, 0.25f}, Case{1.0f, 1.0f}, Case{0.0f, 0.0f}}) {
    SCOPED_TRACE(c.requested);
    ASSERT_TRUE(volume->set_volume(c.requested).has_value());
    EXPECT_EQ(driver.level("spk"), c.expected);
    EXPECT_EQ(volume->volume_state().level, c.expected);
    EXPECT_EQ(next_event(events).level, c.expected);
    // Drains whatever further events the set's own endpoint notification causes, so the next
    // case's next_event sees only its own set.
    sync();
  }

  // The event and the cache carry the requested level; what the endpoint really kept arrives
  // afterwards as a second event.
  driver.set_level_step(0.02f);
  // With the driver's level step set, the endpoint keeps a level other than 0.25, as the last
  // check confirms, so the requested level and the kept one arrive as two separate events.
  ASSERT_TRUE(volume->set_volume(0.25f).has_value());
  EXPECT_EQ(next_event(events), (VolumeState{0.25f, false}));
  EXPECT_EQ(next_event(events), (VolumeState{*driver.level("spk"), false}));
  EXPECT_NE(*driver.level("spk"), 0.25f);
}

TEST_F(WindowsVolumeTest, SetMuteAndSetVolumeLeaveTheOtherFieldAsCached) {
  // Set before start, so 0.3 is the level start caches.
  driver.set_level("spk", 0.3f);
  start();
  ASSERT_TRUE(volume->set_mute(true).has_value());
  EXPECT_EQ(next_event(events), (VolumeState{0.3f, true}));
  sync();
  ASSERT_TRUE(volume->set_volume(0.9f).has_value());
  // The volume set carries the cached mute flag, true from the earlier set, alongside the new
  // level.
  EXPECT_EQ(next_event(events), (VolumeState{0.9f, true}));
  EXPECT_EQ(driver.muted("spk"), true);
}

TEST_F(WindowsVolumeTest, FollowsAChangeOfTheDefaultDevice) {
  base::log::ScopedCapture capture;
  start();
  driver.replace_default_device("hdmi", "HDMI", 0.9f, true);
  EXPECT_EQ(next_event(events), (VolumeState{0.9f, true}));
  EXPECT_EQ(volume->volume_state(), (VolumeState{0.9f, true}));
  auto switched = sync();
  EXPECT_TRUE(switched.empty()) << "only the console role's change is followed";
  EXPECT_EQ(capture->with_message("switched default audio endpoint").size(), 1u);
  // One registration from start and one for the new "hdmi" endpoint.
  EXPECT_EQ(capture->with_message("registered endpoint volume callback").size(), 2u);

  // The old endpoint is let go; sets and events are the new device's.
  EXPECT_EQ(driver.endpoint_callback_count("spk"), 0u);
  EXPECT_EQ(driver.endpoint_callback_count("hdmi"), 1u);
  ASSERT_TRUE(volume->set_volume(0.5f).has_value());
  EXPECT_EQ(driver.level("hdmi"), 0.5f);
  // The old device keeps the level it had at setup.
  EXPECT_EQ(driver.level("spk"), 0.4f);
  EXPECT_EQ(next_event(events), (VolumeState{0.5f, true}));
  sync();
  // A change on the released device must produce no event at all.
  driver.set_level("spk", 0.1f);
  EXPECT_TRUE(sync().empty());
}

TEST_F(WindowsVolumeTest, DefaultChangesOfOtherFlowsAndRolesAreIgnored) {
  start();
  driver.add_device("usb", "USB", 0.8f, false);
  sync();
  // Counts acquisitions so far, to show that the ignored notifications below acquire nothing.
  const auto acquisitions = driver.call_count("GetDefaultAudioEndpoint");
  using platform::DataFlow;
  using platform::Role;
  // Only a render change in the console role is followed; these three differ in role or flow and
  // must leave the thread on "spk".
  driver.fire_default_device_changed(DataFlow::Render, Role::Multimedia, "usb");
  driver.fire_default_device_changed(DataFlow::Render, Role::Communications, "usb");
  driver.fire_default_device_changed(DataFlow::Capture, Role::Console, "usb");
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(driver.call_count("GetDefaultAudioEndpoint"), acquisitions);
  EXPECT_EQ(driver.endpoint_callback_count("spk"), 1u);
}

TEST_F(WindowsVolumeTest, WithoutADefaultDeviceSetsFailAndTheHandleKeepsWorking) {
  base::log::ScopedCapture capture;
  start();
  // Removing the only device leaves no default endpoint, so the thread's attempt to switch fails
  // and it logs a warning.
  ASSERT_TRUE(driver.remove_device("spk"));
  driver.wait_idle();
  // Sets fail with the handle's short texts while the thread keeps running.
  EXPECT_EQ(volume->set_volume(0.5f), VolumeReply(std::unexpected("failed to set volume")));
  EXPECT_EQ(volume->set_mute(true), VolumeReply(std::unexpected("failed to set mute")));
  // The cache keeps the last state read from the removed device.
  EXPECT_EQ(volume->volume_state(), (VolumeState{0.4f, false}));

  auto warned = capture->with_message("failed to switch to new default audio endpoint: Element not found. (0x80070490)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "pordavix_core::volume::windows");

  // A new default device restores service: its state arrives as an event and sets reach it.
  driver.replace_default_device("usb", "USB", 0.2f, false);
  EXPECT_EQ(next_event(events), (VolumeState{0.2f, false}));
  ASSERT_TRUE(volume->set_volume(0.6f).has_value());
  EXPECT_EQ(driver.level("usb"), 0.6f);
}

TEST_F(WindowsVolumeTest, AFailedSetRetriesOnTheCurrentDefaultEndpoint) {
  start();
  // The default-device change is missed (its acquisition fails), so the thread still holds the
  // removed device; the next set finds the new default by itself.
  driver.fail_call("GetDefaultAudioEndpoint", PlatformError{platform::E_FAIL_HR, "Unspecified error"}, 2);
  ASSERT_TRUE(driver.remove_device("spk"));
  driver.replace_default_device("usb", "USB", 0.2f, false);
  driver.wait_idle();
  // The set fails on the removed endpoint, reacquires the current default and retries there, so it
  // still succeeds on "usb".
  ASSERT_TRUE(volume->set_volume(0.35f).has_value());
  EXPECT_EQ(driver.level("usb"), 0.35f);
  // The retry registers exactly one endpoint callback on the new device.
  EXPECT_EQ(driver.endpoint_callback_count("usb"), 1u);

  // A failed read after a notification recovers the same way.
  sync();
  const auto acquisitions = driver.call_count("GetDefaultAudioEndpoint");
  // The read that serves the mute notification fails once; the thread reacquires the endpoint (one
  // acquisition more) and reads again.
  driver.fail_call("GetMasterVolumeLevelScalar", PlatformError{platform::E_FAIL_HR, "Unspecified error"}, 1);
  driver.set_mute("usb", true);
  driver.wait_idle();
  std::vector<VolumeState> seen;
  for (;;) {
    // Collects events until the muted one; the expected list holds just that one, so the failed
    // read posted nothing.
    auto e = next_event(events);
    seen.push_back(e);
    if (e.muted) break;
  }
  EXPECT_EQ(seen, (std::vector<VolumeState>{{0.35f, true}}));
  EXPECT_EQ(driver.call_count("GetDefaultAudioEndpoint"), acquisitions + 1);
  // Reacquiring the same device must not register a second callback on it.
  EXPECT_EQ(driver.endpoint_callback_count("usb"), 1u);
}

TEST_F(WindowsVolumeTest, StartFailuresCarryTheThreadsText) {
  struct Case {
    const char* name;
    std::function<void(AudioDriver&)> arrange;
    std::string message;
  };
  // Shared by the two cases whose registration calls are refused.
  const PlatformError denied{platform::E_ACCESSDENIED_HR, "Access is denied."};
  const std::vector<Case> cases = {
      {"no default device", [](AudioDriver& d) { d.remove_device("spk"); },
       "failed to acquire audio endpoint: Element not found. (0x80070490)"},
      {"no enumerator",
       [](AudioDriver& d) { d.fail_call("CoCreateInstance", platform::hresult_error(platform::REGDB_E_CLASSNOTREG_HR)); },
       "failed to create MMDeviceEnumerator: Class not registered (0x80040154)"},
      {"activation yields nothing", [](AudioDriver& d) { d.null_result("Activate"); },
       "failed to acquire audio endpoint: Invalid pointer (0x80004003)"},
      {"endpoint callback refused", [&](AudioDriver& d) { d.fail_call("RegisterControlChangeNotify", denied); },
       "failed to acquire audio endpoint: Access is denied. (0x80070005)"},
      {"device callback refused", [&](AudioDriver& d) { d.fail_call("RegisterEndpointNotificationCallback", denied); },
       "failed to register default audio device callback: Access is denied. (0x80070005)"},
      {"invalidated device", [](AudioDriver& d) { d.fail_call("Activate", platform::hresult_error(platform::AUDCLNT_E_DEVICE_INVALIDATED_HR)); },
       "failed to acquire audio endpoint: 0x88890004"},
      {"thread crashed", [](AudioDriver& d) { d.crash_call("GetDefaultAudioEndpoint"); },
       "volume thread exited before starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own fresh driver with the same default device, so one case's failure
    // setup cannot leak into the next.
    auto d = AudioDriver::install_fresh();
    d.add_device("spk", "Speakers", 0.4f, false);
    d.set_default_device("spk");
    c.arrange(d);
    auto started = WindowsVolume::start();
    ASSERT_FALSE(started.has_value());
    // Every failure comes back as a platform error carrying the text the thread produced,
    // including the platform message and HRESULT where there is one.
    EXPECT_EQ(started.error(), MediaError::platform(c.message));
    // Nothing stays registered or held, and COM was left again.
    EXPECT_EQ(d.endpoint_callback_count("spk"), 0u);
    EXPECT_EQ(d.notification_client_count(), 0u);
    EXPECT_EQ(d.live_objects(), 0u);
    EXPECT_EQ(d.com_uninitializations(), d.com_initializations());
  }
}

TEST_F(WindowsVolumeTest, ComThatCannotBeInitialisedIsNotLeftAtTheEnd) {
  // The thread still runs after this failure, but COM counts as not initialised, so stopping must
  // not uninitialise it: both counters stay at zero.
  driver.fail_call("CoInitializeEx", platform::hresult_error(platform::RPC_E_CHANGED_MODE_HR));
  start();
  // The endpoint is read normally despite the failed COM initialisation.
  EXPECT_EQ(volume->volume_state(), (VolumeState{0.4f, false}));
  volume.reset();
  EXPECT_EQ(driver.com_initializations(), 0u);
  EXPECT_EQ(driver.com_uninitializations(), 0u);
}

TEST_F(WindowsVolumeTest, CallsAfterTheThreadEndedFailWithTheHandlesTexts) {
  start();
  // The crash ends the thread while it serves the next set.
  driver.crash_call("SetMasterVolumeLevelScalar");
  // The request in flight loses its reply; every later call finds the thread gone and answers with
  // the other text.
  EXPECT_EQ(volume->set_volume(0.5f), VolumeReply(std::unexpected("volume thread dropped reply")));
  EXPECT_EQ(volume->set_volume(0.5f), VolumeReply(std::unexpected("volume thread not running")));
  EXPECT_EQ(volume->set_mute(true), VolumeReply(std::unexpected("volume thread not running")));
  // The cache keeps its last value after the thread has ended.
  EXPECT_EQ(volume->volume_state(), (VolumeState{0.4f, false}));
  // The thread's end closes the event channel.
  EXPECT_EQ(events.recv_for(kWait).error(), base::RecvError::Closed);
  volume.reset();  // joins a thread that has already ended
}

TEST_F(WindowsVolumeTest, DropServesQueuedRequestsThenUnregistersEverything) {
  base::log::ScopedCapture capture;
  start();
  // The thread stalls on its first read; two notifications wait behind it when Stop comes.
  driver.hold_call("GetMasterVolumeLevelScalar");
  driver.set_level("spk", 0.8f);
  // Waits until the thread is inside the held call, so the mute notification below queues behind
  // it.
  driver.wait_held("GetMasterVolumeLevelScalar");
  driver.set_mute("spk", true);
  driver.wait_idle();
  // Dropping the handle blocks until the thread ends, which needs the held call released, so the
  // drop runs on its own thread.
  std::thread dropper([v = std::move(volume)]() mutable { v.reset(); });
  driver.release_call("GetMasterVolumeLevelScalar");
  dropper.join();

  // Both queued notifications are served before stop; each reads the state as it is by then, 0.8
  // and muted, so the two events are equal.
  EXPECT_EQ(next_event(events), (VolumeState{0.8f, true}));
  EXPECT_EQ(next_event(events), (VolumeState{0.8f, true}));
  EXPECT_EQ(events.recv_for(kWait).error(), base::RecvError::Closed);
  EXPECT_EQ(driver.endpoint_callback_count("spk"), 0u);
  EXPECT_EQ(driver.notification_client_count(), 0u);
  EXPECT_EQ(driver.live_objects(), 0u);
  // One initialisation on the thread and one matching uninitialisation at its end.
  EXPECT_EQ(driver.com_initializations(), 1u);
  EXPECT_EQ(driver.com_uninitializations(), 1u);
  auto logged = capture->with_message("unregistered audio callbacks");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.value("component", ""), "windows_volume");

  // A notification that still fires finds the thread gone and changes nothing.
  driver.fire_endpoint_notify("spk");
  // Waits for that notification to be delivered before the test ends.
  driver.wait_idle();
}

TEST_F(WindowsVolumeTest, FailedUnregistrationsAtStopAreIgnored) {
  start();
  const PlatformError gone{platform::RPC_E_DISCONNECTED_HR, "The object invoked has disconnected from its clients."};
  // Both unregistrations fail at stop, yet stop still closes the channel and leaves COM once.
  driver.fail_call("UnregisterControlChangeNotify", gone);
  driver.fail_call("UnregisterEndpointNotificationCallback", gone);
  volume.reset();
  EXPECT_EQ(events.recv_for(kWait).error(), base::RecvError::Closed);
  EXPECT_EQ(driver.com_uninitializations(), 1u);
  // What the platform still holds only posts into a closed channel.
  driver.set_level("spk", 0.9f);
  // Delivers the notification while the test still runs.
  driver.wait_idle();
}

TEST_F(WindowsVolumeTest, CallbacksFiringDuringRequestsLeaveACoherentState) {
  start();
  // A second device for the default switches below.
  driver.add_device("usb", "USB", 0.5f, false);
  driver.wait_idle();
  constexpr int kRounds = 150;

  std::thread system([&] {
    for (int i = 0; i < kRounds; ++i) {
      driver.set_level("spk", static_cast<float>(i % 10) / 10.0f);
      driver.set_mute("usb", i % 2 == 0);
      // Switches at i = 25, 75 and 125: 25 and 125 give "usb" (i % 100 == 25), 75 gives "spk".
      if (i % 50 == 25) driver.set_default_device(i % 100 == 25 ? "usb" : "spk");
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRounds / 3; ++i) {
        // (i + t) % 7 / 6 ranges from 0 to exactly 1.0 (6/6), so every request is in range and
        // must succeed.
        EXPECT_TRUE(volume->set_volume(static_cast<float>((i + t) % 7) / 6.0f).has_value());
        EXPECT_TRUE(volume->set_mute(i % 3 == t).has_value());
      }
    });
  }
  std::thread reader([&] {
    std::size_t received = 0;
    for (;;) {
      // Ends on a timeout or a closed channel, or after kRounds events, since how many events
      // arrive depends on the interleaving.
      auto e = events.recv_for(kWait);
      if (!e) break;
      EXPECT_GE(e->level, 0.0f);
      EXPECT_LE(e->level, 1.0f);
      if (++received >= kRounds) break;
    }
  });
  // Reads the cache concurrently with sets and notifications; every value seen must stay within
  // the clamped range.
  for (int i = 0; i < 1000; ++i) {
    auto s = volume->volume_state();
    EXPECT_GE(s.level, 0.0f);
    EXPECT_LE(s.level, 1.0f);
  }
  system.join();
  for (auto& c : callers) c.join();
  reader.join();

  // Once every notification is served, the cache is what the default endpoint reports.
  sync();
  // Whichever device ended as default is the one the thread must follow, with a single callback
  // registered on it.
  const auto device = *driver.default_device();
  EXPECT_EQ(volume->volume_state(), (VolumeState{*driver.level(device), *driver.muted(device)}));
  EXPECT_EQ(driver.endpoint_callback_count(device), 1u);
}
