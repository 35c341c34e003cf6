// link: pordavix_platform_audio
// The audio stand-in against its driver: what the volume layer relies on from Core Audio.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/text.hpp"
#include "platform/audio/audio_emulation.hpp"
#include "platform/audio/core_audio.hpp"

using namespace pordavix;
using namespace pordavix::platform;

namespace {

// Pairs each volume notification with the thread it arrived on, so a test can check that the
// driver calls back from a thread other than the test's own.
struct Notified {
  AudioVolumeNotificationData data;
  std::thread::id thread;
};

// Forwards every volume notification into a channel and always answers S_OK_HR; the send result is
// discarded, so a receiver that has gone never turns into a failing callback.
class RecordingVolumeCallback final : public AudioEndpointVolumeCallback {
 public:
  explicit RecordingVolumeCallback(base::Sender<Notified> tx) : tx_(std::move(tx)) {}
  std::int32_t on_notify(const AudioVolumeNotificationData& data) override {
    (void)tx_.send({data, std::this_thread::get_id()});
    return S_OK_HR;
  }

 private:
  base::Sender<Notified> tx_;
};

// Records every notification as one line of text.
class RecordingClient final : public MMNotificationClient {
 public:
  explicit RecordingClient(base::Sender<std::string> tx) : tx_(std::move(tx)) {}
  // Each state change becomes "state <id> <state as int>", for example "state spk 4" when the only
  // device is removed below.
  std::int32_t on_device_state_changed(std::u16string_view id, DeviceState s) override {
    return put("state " + base::utf16_to_utf8(id) + " " + std::to_string(static_cast<int>(s)));
  }
  std::int32_t on_device_added(std::u16string_view id) override { return put("added " + base::utf16_to_utf8(id)); }
  std::int32_t on_device_removed(std::u16string_view id) override { return put("removed " + base::utf16_to_utf8(id)); }
  // One line per default change, "default <flow> <role> <id>", with "none" when no device is the
  // default; removing the only device gives one such line for each of roles 0, 1 and 2.
  std::int32_t on_default_device_changed(DataFlow f, Role r, std::optional<std::u16string_view> id) override {
    return put("default " + std::to_string(static_cast<int>(f)) + " " + std::to_string(static_cast<int>(r)) + " " +
               (id ? base::utf16_to_utf8(*id) : std::string("none")));
  }
  // Property changes are answered but not recorded, so the expected line lists below hold only
  // state, added, removed and default events.
  std::int32_t on_property_value_changed(std::u16string_view, const PropertyKey&) override { return S_OK_HR; }

 private:
  std::int32_t put(std::string s) {
    (void)tx_.send(std::move(s));
    return S_OK_HR;
  }
  base::Sender<std::string> tx_;
};

// Takes only what is already queued, without blocking; callers run driver_.wait_idle() first so
// that every notification the driver owes has been sent.
std::vector<std::string> drain(base::Receiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

// Gets the console render default device and activates its volume interface. On any failure or
// null result it records a non-fatal expectation and returns nullptr, so callers must still ASSERT
// on the result. The device object is dropped on return, and only the volume object outlives the
// call.
std::shared_ptr<AudioEndpointVolume> default_endpoint(MMDeviceEnumerator& e) {
  auto device = e.get_default_audio_endpoint(DataFlow::Render, Role::Console);
  EXPECT_TRUE(device && *device);
  if (!device || !*device) return nullptr;
  auto volume = (*device)->activate_endpoint_volume(ClsCtx::All);
  EXPECT_TRUE(volume && *volume);
  return volume ? *volume : nullptr;
}

class AudioEmulationTest : public ::testing::Test {
 protected:
  // driver_ is already built by its member initializer, so each test starts from a fresh driver
  // with one device "spk" at level 0.4, unmuted, made the default. wait_idle lets the driver
  // finish this setup before the enumerator is created.
  void SetUp() override {
    driver_.add_device("spk", "Speakers", 0.4f, false);
    ASSERT_TRUE(driver_.set_default_device("spk"));
    driver_.wait_idle();
    auto e = co_create_mm_device_enumerator(ClsCtx::All);
    ASSERT_TRUE(e && *e);
    enumerator_ = *e;
  }
  AudioDriver driver_ = AudioDriver::install_fresh();
  std::shared_ptr<MMDeviceEnumerator> enumerator_;
};

}  // namespace

// Without the fixture no device exists, so asking for the default fails, and the error's display
// text carries both the message and the code.
TEST(AudioEmulationFresh, NoDefaultDeviceIsElementNotFound) {
  auto driver = AudioDriver::install_fresh();
  auto e = co_create_mm_device_enumerator(ClsCtx::All);
  ASSERT_TRUE(e);
  auto device = (*e)->get_default_audio_endpoint(DataFlow::Render, Role::Console);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "Element not found. (0x80070490)");
}

// get_mute returns an int32_t, 0 or 1, rather than a bool. Changes made through the endpoint show
// up in the driver's own view, and a level above 1.0, such as 1.5, is refused with
// E_INVALIDARG_HR.
TEST_F(AudioEmulationTest, ReadsAndSetsTheDefaultEndpoint) {
  auto volume = default_endpoint(*enumerator_);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->get_master_volume_level_scalar().value(), 0.4f);
  EXPECT_EQ(volume->get_mute().value(), 0);
  ASSERT_TRUE(volume->set_master_volume_level_scalar(0.25f, nullptr));
  ASSERT_TRUE(volume->set_mute(true, nullptr));
  EXPECT_EQ(driver_.level("spk"), 0.25f);
  EXPECT_EQ(driver_.muted("spk"), true);
  EXPECT_EQ(volume->get_mute().value(), 1);
  auto bad = volume->set_master_volume_level_scalar(1.5f, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().hresult, E_INVALIDARG_HR);
}

TEST_F(AudioEmulationTest, SystemChangesReachRegisteredCallbacksOnAnotherThread) {
  auto volume = default_endpoint(*enumerator_);
  auto [tx, rx] = base::unbounded_channel<Notified>();
  auto cb = std::make_shared<RecordingVolumeCallback>(tx);
  ASSERT_TRUE(volume->register_control_change_notify(cb));
  EXPECT_EQ(driver_.endpoint_callback_count("spk"), 1u);

  ASSERT_TRUE(driver_.set_level("spk", 0.7f));
  // The ten-second wait bounds the test if no notification comes; the thread id must differ from
  // the test's own.
  auto n = rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->data.master_volume, 0.7f);
  EXPECT_FALSE(n->data.muted);
  EXPECT_NE(n->thread, std::this_thread::get_id());

  // The client's own change is notified too, with its event context.
  Guid ctx{};
  // Only the first byte of the event context is set, so seeing 7 in the notification proves the
  // caller's context was passed through.
  ctx[0] = 7;
  ASSERT_TRUE(volume->set_mute(true, &ctx));
  n = rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->data.muted);
  EXPECT_EQ(n->data.event_context[0], 7);

  // Setting the value it already has notifies nothing; after unregistering nothing arrives.
  ASSERT_TRUE(driver_.set_mute("spk", true));
  ASSERT_TRUE(volume->unregister_control_change_notify(cb));
  ASSERT_TRUE(driver_.set_level("spk", 0.1f));
  driver_.wait_idle();
  EXPECT_EQ(rx.try_recv().error(), base::RecvError::Empty);
  // A second unregister of the same callback is an error, not a no-op.
  EXPECT_EQ(volume->unregister_control_change_notify(cb).error().hresult, E_INVALIDARG_HR);
}

TEST_F(AudioEmulationTest, RemovedDeviceInvalidatesItsObjectsAndLeavesNoDefault) {
  auto volume = default_endpoint(*enumerator_);
  auto [tx, rx] = base::unbounded_channel<std::string>();
  auto client = std::make_shared<RecordingClient>(tx);
  ASSERT_TRUE(enumerator_->register_endpoint_notification_callback(client));

  ASSERT_TRUE(driver_.remove_device("spk"));
  driver_.wait_idle();
  // Removal notifies in this order: the state change, the removal, then the loss of the default
  // for each role.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"state spk 4", "removed spk", "default 0 0 none", "default 0 1 none",
                                                 "default 0 2 none"}));
  auto read = volume->get_master_volume_level_scalar();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "0x88890004");
  EXPECT_FALSE(enumerator_->get_default_audio_endpoint(DataFlow::Render, Role::Console));

  // A new device with the same id is a new device: the old objects stay invalid.
  driver_.replace_default_device("spk", "Speakers", 0.9f, true);
  driver_.wait_idle();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"added spk", "state spk 1", "default 0 0 spk", "default 0 1 spk",
                                                 "default 0 2 spk"}));
  // The old volume object also fails for reads other than the level, even though a device with the
  // same id exists again.
  EXPECT_FALSE(volume->get_mute());
  auto fresh = default_endpoint(*enumerator_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->get_master_volume_level_scalar().value(), 0.9f);
  ASSERT_TRUE(enumerator_->unregister_endpoint_notification_callback(client));
  EXPECT_EQ(driver_.notification_client_count(), 0u);
}

TEST_F(AudioEmulationTest, NamedCallsFailYieldNothingOrStall) {
  const PlatformError denied{E_ACCESSDENIED_HR, "Access is denied."};
  // A count of 1 fails only the next call. The call count includes the failed call and the later
  // successful one, giving 2.
  driver_.fail_call("GetDefaultAudioEndpoint", denied, 1);
  auto first = enumerator_->get_default_audio_endpoint(DataFlow::Render, Role::Console);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), denied);
  EXPECT_TRUE(enumerator_->get_default_audio_endpoint(DataFlow::Render, Role::Console));
  EXPECT_EQ(driver_.call_count("GetDefaultAudioEndpoint"), 2u);

  // Activate reports success but hands back a null object; callers must check the pointee, not
  // only the result.
  driver_.null_result("Activate", 1);
  auto device = enumerator_->get_default_audio_endpoint(DataFlow::Render, Role::Console).value();
  auto none = device->activate_endpoint_volume(ClsCtx::All);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto volume = device->activate_endpoint_volume(ClsCtx::All).value();
  // The held GetMute blocks its thread until released. wait_held makes sure the thread is inside
  // the call before the test checks that no result came yet.
  driver_.hold_call("GetMute");
  std::optional<PlatformResult<std::int32_t>> got;
  std::thread t([&] { got = volume->get_mute(); });
  driver_.wait_held("GetMute");
  EXPECT_FALSE(got.has_value());
  driver_.release_call("GetMute");
  t.join();
  ASSERT_TRUE(got && *got);

  // Without a count the fault stays for every call until clear_faults.
  driver_.fail_call("SetMute", denied);
  EXPECT_FALSE(volume->set_mute(true, nullptr));
  EXPECT_FALSE(volume->set_mute(true, nullptr));
  driver_.clear_faults();
  EXPECT_TRUE(volume->set_mute(true, nullptr));
}

TEST_F(AudioEmulationTest, CoarseEndpointRoundsLevelsAndObjectsAreCounted) {
  const auto before = driver_.live_objects();
  {
    auto volume = default_endpoint(*enumerator_);
    // default_endpoint keeps only the volume object, so exactly one object more is live.
    EXPECT_EQ(driver_.live_objects(), before + 1);  // the device object was released
    driver_.set_level_step(0.02f);
    ASSERT_TRUE(volume->set_master_volume_level_scalar(0.25f, nullptr));
    // With a step of 0.02, the value 0.25 is 12.5 steps and is stored as 13 steps, 0.26. After the
    // block the volume object is released, and the count returns to its start.
    EXPECT_NE(driver_.level("spk"), 0.25f);
    EXPECT_NEAR(*driver_.level("spk"), 0.26f, 1e-6);
  }
  EXPECT_EQ(driver_.live_objects(), before);
}
