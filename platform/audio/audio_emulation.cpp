/*
 * Answers the Core Audio calls against an in-process model of the PC's audio devices.
 * AudioEmulation holds the model under one mutex: devices by id, the default render id,
 * notification clients, fault rules and counters. The enumerator, device and endpoint volume
 * objects share the emulation and a device model; each call consults the fault rules first, then
 * the device's present flag, then the model. Changes queue notifications on the emulation's
 * delivery thread, which copies the callback list under `mutex` and calls it under
 * `delivery_mutex`. AudioDriver changes the same state from the system's side.
 */
#include "platform/audio/audio_emulation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "platform/common/event_delivery.hpp"
#include "platform/common/installed.hpp"

namespace pordavix::platform {

namespace {

// The roles a default-device change is reported for, in this order.
constexpr Role kRoles[] = {Role::Console, Role::Multimedia, Role::Communications};

// Shared by the emulation's map and every device and endpoint volume object made from it.
// Replacing or removing a device only clears `present`, so objects still holding this model fail
// from then on. `callbacks` is guarded by the emulation's `mutex`.
struct DeviceModel {
  std::u16string id;
  std::string name;
  float level = 0.5f;
  bool muted = false;
  bool present = true;
  std::vector<std::shared_ptr<AudioEndpointVolumeCallback>> callbacks;
};

}  // namespace

// Must be owned by a shared_ptr, because post relies on weak_from_this; without an owner the weak
// pointer is empty and every posted delivery is silently skipped.
class AudioEmulation : public std::enable_shared_from_this<AudioEmulation> {
 public:
  AudioEmulation() = default;
  AudioEmulation(const AudioEmulation&) = delete;
  AudioEmulation& operator=(const AudioEmulation&) = delete;

  // Queues a delivery on the notification thread.
  void post(std::function<void(AudioEmulation&)> fn) {
    // A weak pointer, so a queued delivery does not keep the emulation alive; if the emulation is
    // gone by the time the thread runs it, nothing is called.
    std::weak_ptr<AudioEmulation> weak = weak_from_this();
    events_.post([weak, fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  // `data` is built by the caller while it holds `mutex`, so callbacks see the values as of the
  // change, not as of delivery.
  void post_endpoint_notify(const std::shared_ptr<DeviceModel>& device, AudioVolumeNotificationData data) {
    post([device, data = std::move(data)](AudioEmulation& emu) {
      // Held for the whole delivery, so an unregister call, which also takes it, cannot return
      // while this delivery may still reach the callback it removes.
      std::lock_guard delivering(emu.delivery_mutex);
      std::vector<std::shared_ptr<AudioEndpointVolumeCallback>> targets;
      {
        // The list is copied and `mutex` released before the callbacks run, so a callback can call
        // getters that take `mutex` without deadlocking.
        std::lock_guard lock(emu.mutex);
        targets = device->callbacks;
      }
      // The callbacks' results are ignored.
      for (auto& cb : targets) (void)cb->on_notify(data);
    });
  }

  void post_client_notify(std::function<void(MMNotificationClient&)> fn) {
    post([fn = std::move(fn)](AudioEmulation& emu) {
      std::lock_guard delivering(emu.delivery_mutex);
      std::vector<std::shared_ptr<MMNotificationClient>> targets;
      {
        std::lock_guard lock(emu.mutex);
        targets = emu.clients;
      }
      for (auto& c : targets) fn(*c);
    });
  }

  // Both channel volumes mirror the master level; `event_context` stays default when no context is
  // given.
  static AudioVolumeNotificationData notification_of(const DeviceModel& d, const Guid* context) {
    AudioVolumeNotificationData data;
    if (context) data.event_context = *context;
    data.muted = d.muted;
    data.master_volume = d.level;
    data.channel_volumes = {d.level, d.level};
    return data;
  }

  void wait_idle() { events_.wait_idle(); }

  // Lock order: delivery_mutex before mutex.
  std::mutex delivery_mutex;  // held while notifications are delivered and while unregistering
  mutable std::mutex mutex;   // everything below
  std::map<std::u16string, std::shared_ptr<DeviceModel>> devices;
  std::optional<std::u16string> default_render;
  std::vector<std::shared_ptr<MMNotificationClient>> clients;
  emulation::FaultRules faults;
  // 0 stores levels exactly; only set_master_volume_level_scalar rounds to it.
  float level_step = 0.0f;
  // Counts only CoInitializeEx calls that passed the fault rules, while `com_uninits` counts every
  // CoUninitialize call.
  std::size_t com_inits = 0;
  std::size_t com_uninits = 0;
  // Atomic because LiveObject changes it without taking `mutex`.
  std::atomic<std::size_t> live{0};

 private:
  emulation::EventDelivery events_{"audio-notify"};
};

namespace {

// Counts the objects of an emulation that are still held by someone.
class LiveObject {
 public:
  // Each object keeps the emulation alive for as long as it lives and counts itself in `live`
  // until destroyed.
  explicit LiveObject(std::shared_ptr<AudioEmulation> emu) : emu_(std::move(emu)) { ++emu_->live; }
  ~LiveObject() { --emu_->live; }
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;

 protected:
  std::shared_ptr<AudioEmulation> emu_;
};

// The error every call on an unplugged (not present) device returns.
PlatformError invalidated() { return hresult_error(AUDCLNT_E_DEVICE_INVALIDATED_HR); }

// Each call checks, in order: the fault rule for its name, its arguments, then whether the device
// is present.
class EmulatedEndpointVolume final : public AudioEndpointVolume, LiveObject {
 public:
  EmulatedEndpointVolume(std::shared_ptr<AudioEmulation> emu, std::shared_ptr<DeviceModel> device)
      : LiveObject(std::move(emu)), device_(std::move(device)) {}

  PlatformResult<void> register_control_change_notify(std::shared_ptr<AudioEndpointVolumeCallback> cb) override {
    // An injected failure wins over argument checks, so a failing rule fails even a call with a
    // null callback.
    auto e = emu_->faults.enter("AudioEndpointVolume", "RegisterControlChangeNotify");
    if (e.failed()) return std::unexpected(e.error);
    if (!cb) return std::unexpected(hresult_error(E_POINTER_HR));
    std::lock_guard lock(emu_->mutex);
    if (!device_->present) return std::unexpected(invalidated());
    // Duplicates are kept: a callback registered twice is called twice per notification and needs
    // two unregister calls.
    device_->callbacks.push_back(std::move(cb));
    return {};
  }

  PlatformResult<void> unregister_control_change_notify(const std::shared_ptr<AudioEndpointVolumeCallback>& cb) override {
    auto e = emu_->faults.enter("AudioEndpointVolume", "UnregisterControlChangeNotify");
    if (e.failed()) return std::unexpected(e.error);
    if (!cb) return std::unexpected(hresult_error(E_POINTER_HR));
    // Declared before the guards, so it is destroyed after they unlock; if this was the last
    // reference, the callback's destructor runs with no lock held.
    std::shared_ptr<AudioEndpointVolumeCallback> removed;  // released outside the locks
    // Waiting here for any delivery in progress keeps the promise that a removed callback is not
    // called again. There is no presence check, so unregistering works on an unplugged device.
    std::lock_guard delivering(emu_->delivery_mutex);
    std::lock_guard lock(emu_->mutex);
    auto& list = device_->callbacks;
    auto it = std::find(list.begin(), list.end(), cb);
    // A callback that is not registered, or was already removed, gives E_INVALIDARG.
    if (it == list.end()) return std::unexpected(hresult_error(E_INVALIDARG_HR));
    removed = std::move(*it);
    list.erase(it);
    return {};
  }

  PlatformResult<float> get_master_volume_level_scalar() override {
    auto e = emu_->faults.enter("AudioEndpointVolume", "GetMasterVolumeLevelScalar");
    if (e.failed()) return std::unexpected(e.error);
    std::lock_guard lock(emu_->mutex);
    if (!device_->present) return std::unexpected(invalidated());
    return device_->level;
  }

  PlatformResult<void> set_master_volume_level_scalar(float level, const Guid* context) override {
    auto e = emu_->faults.enter("AudioEndpointVolume", "SetMasterVolumeLevelScalar");
    if (e.failed()) return std::unexpected(e.error);
    // Written as a negated range so that NaN is rejected too.
    if (!(level >= 0.0f && level <= 1.0f)) return std::unexpected(hresult_error(E_INVALIDARG_HR));
    std::lock_guard lock(emu_->mutex);
    if (!device_->present) return std::unexpected(invalidated());
    float stored = level;
    // For example, step 0.1 and level 0.34 give round(3.4)·0.1 = 0.3; step 0.4 and level 1.0 give
    // round(2.5)·0.4 = 1.2, which the clamp brings back to 1.0.
    if (emu_->level_step > 0.0f) stored = std::clamp(std::round(level / emu_->level_step) * emu_->level_step, 0.0f, 1.0f);
    // Compares the stored, rounded value, so setting a level that rounds to the current one
    // succeeds without a notification.
    if (stored != device_->level) {
      device_->level = stored;
      emu_->post_endpoint_notify(device_, AudioEmulation::notification_of(*device_, context));
    }
    return {};
  }

  PlatformResult<std::int32_t> get_mute() override {
    auto e = emu_->faults.enter("AudioEndpointVolume", "GetMute");
    if (e.failed()) return std::unexpected(e.error);
    std::lock_guard lock(emu_->mutex);
    if (!device_->present) return std::unexpected(invalidated());
    // Reported as 1 or 0 in an int32, not as a bool.
    return device_->muted ? 1 : 0;
  }

  PlatformResult<void> set_mute(bool muted, const Guid* context) override {
    auto e = emu_->faults.enter("AudioEndpointVolume", "SetMute");
    if (e.failed()) return std::unexpected(e.error);
    std::lock_guard lock(emu_->mutex);
    if (!device_->present) return std::unexpected(invalidated());
    if (muted != device_->muted) {
      device_->muted = muted;
      emu_->post_endpoint_notify(device_, AudioEmulation::notification_of(*device_, context));
    }
    return {};
  }

 private:
  std::shared_ptr<DeviceModel> device_;
};

class EmulatedDevice final : public MMDevice, LiveObject {
 public:
  EmulatedDevice(std::shared_ptr<AudioEmulation> emu, std::shared_ptr<DeviceModel> device)
      : LiveObject(std::move(emu)), device_(std::move(device)) {}

  // Neither get_id nor get_state consults the fault rules or fails on removal: the id is still
  // returned and the state reads NotPresent.
  PlatformResult<std::u16string> get_id() override { return device_->id; }

  PlatformResult<DeviceState> get_state() override {
    std::lock_guard lock(emu_->mutex);
    return device_->present ? DeviceState::Active : DeviceState::NotPresent;
  }

  PlatformResult<std::shared_ptr<AudioEndpointVolume>> activate_endpoint_volume(ClsCtx) override {
    auto e = emu_->faults.enter("MMDevice", "Activate");
    if (e.failed()) return std::unexpected(e.error);
    // An "empty" rule makes Activate succeed with a null object.
    if (e.empty()) return std::shared_ptr<AudioEndpointVolume>();
    {
      std::lock_guard lock(emu_->mutex);
      if (!device_->present) return std::unexpected(invalidated());
    }
    // The endpoint volume shares this device model, so an unplug after activation is still seen by
    // each of its calls.
    return std::make_shared<EmulatedEndpointVolume>(emu_, device_);
  }

 private:
  std::shared_ptr<DeviceModel> device_;
};

class EmulatedEnumerator final : public MMDeviceEnumerator, LiveObject {
 public:
  explicit EmulatedEnumerator(std::shared_ptr<AudioEmulation> emu) : LiveObject(std::move(emu)) {}

  PlatformResult<std::shared_ptr<MMDevice>> get_default_audio_endpoint(DataFlow flow, Role role) override {
    auto e = emu_->faults.enter("MMDeviceEnumerator", "GetDefaultAudioEndpoint");
    if (e.failed()) return std::unexpected(e.error);
    if (e.empty()) return std::shared_ptr<MMDevice>();
    // Only roles 0 to 2 and the Render or Capture flows are valid; Capture passes this check but
    // always ends in E_NOTFOUND, as no capture device is modelled.
    const int r = static_cast<int>(role);
    if (r < 0 || r > 2 || (flow != DataFlow::Render && flow != DataFlow::Capture))
      return std::unexpected(hresult_error(E_INVALIDARG_HR));
    std::shared_ptr<DeviceModel> device;
    {
      std::lock_guard lock(emu_->mutex);
      // The emulated PC has render devices only.
      if (flow == DataFlow::Render && emu_->default_render) {
        auto it = emu_->devices.find(*emu_->default_render);
        if (it != emu_->devices.end() && it->second->present) device = it->second;
      }
    }
    // E_NOTFOUND when there is no default, or when the default's model is no longer present.
    if (!device) return std::unexpected(hresult_error(E_NOTFOUND_HR));
    return std::make_shared<EmulatedDevice>(emu_, std::move(device));
  }

  PlatformResult<void> register_endpoint_notification_callback(std::shared_ptr<MMNotificationClient> client) override {
    auto e = emu_->faults.enter("MMDeviceEnumerator", "RegisterEndpointNotificationCallback");
    if (e.failed()) return std::unexpected(e.error);
    if (!client) return std::unexpected(hresult_error(E_POINTER_HR));
    std::lock_guard lock(emu_->mutex);
    // No duplicate check: a client registered twice is notified twice.
    emu_->clients.push_back(std::move(client));
    return {};
  }

  PlatformResult<void> unregister_endpoint_notification_callback(const std::shared_ptr<MMNotificationClient>& client) override {
    auto e = emu_->faults.enter("MMDeviceEnumerator", "UnregisterEndpointNotificationCallback");
    if (e.failed()) return std::unexpected(e.error);
    if (!client) return std::unexpected(hresult_error(E_POINTER_HR));
    std::shared_ptr<MMNotificationClient> removed;  // released outside the locks
    std::lock_guard delivering(emu_->delivery_mutex);
    std::lock_guard lock(emu_->mutex);
    auto it = std::find(emu_->clients.begin(), emu_->clients.end(), client);
    if (it == emu_->clients.end()) return std::unexpected(hresult_error(E_INVALIDARG_HR));
    removed = std::move(*it);
    emu_->clients.erase(it);
    return {};
  }
};

// The emulation a process starts with: one default output device, "Speakers", at 0.5, not muted.
std::shared_ptr<AudioEmulation> with_speakers() {
  // Built on first use of the installed emulation; install_fresh starts from an empty model
  // instead.
  auto emu = std::make_shared<AudioEmulation>();
  auto speakers = std::make_shared<DeviceModel>();
  speakers->id = u"{0.0.0.00000000}.{speakers}";
  speakers->name = "Speakers";
  emu->devices[speakers->id] = speakers;
  // The default is kept as an id, not as a model pointer.
  emu->default_render = speakers->id;
  return emu;
}

using InstalledAudio = emulation::Installed<AudioEmulation, with_speakers>;

// Each call looks up the installed emulation anew, so objects made before an install_fresh keep
// the emulation they were made from.
std::shared_ptr<AudioEmulation> current_emulation() { return InstalledAudio::current(); }

}  // namespace

// --- the Core Audio entry points ------------------------------------------------------------------

PlatformResult<void> co_initialize_ex(CoInit) {
  auto emu = current_emulation();
  auto e = emu->faults.enter("Com", "CoInitializeEx");
  if (e.failed()) return std::unexpected(e.error);
  std::lock_guard lock(emu->mutex);
  // Counted only after the fault rule lets the call through.
  ++emu->com_inits;
  return {};
}

void co_uninitialize() {
  // No fault rule applies here; every call is counted.
  auto emu = current_emulation();
  std::lock_guard lock(emu->mutex);
  ++emu->com_uninits;
}

PlatformResult<std::shared_ptr<MMDeviceEnumerator>> co_create_mm_device_enumerator(ClsCtx) {
  auto emu = current_emulation();
  auto e = emu->faults.enter("Com", "CoCreateInstance");
  if (e.failed()) return std::unexpected(e.error);
  // An "empty" rule gives success with a null enumerator.
  if (e.empty()) return std::shared_ptr<MMDeviceEnumerator>();
  return std::make_shared<EmulatedEnumerator>(emu);
}

// --- the driver -------------------------------------------------------------------------------------

AudioDriver AudioDriver::install_fresh() {
  // No devices and no default render device; every Core Audio call made after this uses the new
  // emulation.
  auto emu = std::make_shared<AudioEmulation>();
  InstalledAudio::install(emu);
  return AudioDriver(std::move(emu));
}

AudioDriver AudioDriver::current() { return AudioDriver(current_emulation()); }

// The driver's fault rules are the emulation's own; the handle shares the emulation's lifetime.
AudioDriver::AudioDriver(std::shared_ptr<AudioEmulation> emulation)
    : FaultDriver(std::shared_ptr<emulation::FaultRules>(emulation, &emulation->faults)),
      emulation_(std::move(emulation)) {}

void AudioDriver::add_device(const std::string& id, const std::string& name, float level, bool muted) {
  auto device = std::make_shared<DeviceModel>();
  device->id = base::utf8_to_utf16(id);
  device->name = name;
  device->level = level;
  device->muted = muted;
  {
    std::lock_guard lock(emulation_->mutex);
    // The old model is marked not present and keeps its registered callbacks, so objects made from
    // it fail while the new model starts with none. As `default_render` stores only the id,
    // replacing the default device's id leaves the new model as the default.
    if (auto it = emulation_->devices.find(device->id); it != emulation_->devices.end()) it->second->present = false;
    emulation_->devices[device->id] = device;
  }
  auto id16 = device->id;
  // The notification is sent even when an existing device was replaced.
  emulation_->post_client_notify([id16](MMNotificationClient& c) {
    (void)c.on_device_added(id16);
    (void)c.on_device_state_changed(id16, DeviceState::Active);
  });
}

bool AudioDriver::set_default_device(const std::string& id) {
  auto id16 = base::utf8_to_utf16(id);
  {
    std::lock_guard lock(emulation_->mutex);
    auto it = emulation_->devices.find(id16);
    // An unplugged device cannot become the default.
    if (it == emulation_->devices.end() || !it->second->present) return false;
    emulation_->default_render = id16;
  }
  // Sent for all three roles even when the device was already the default.
  emulation_->post_client_notify([id16](MMNotificationClient& c) {
    for (Role r : kRoles) (void)c.on_default_device_changed(DataFlow::Render, r, std::u16string_view(id16));
  });
  return true;
}

void AudioDriver::replace_default_device(const std::string& id, const std::string& name, float level, bool muted) {
  add_device(id, name, level, muted);
  (void)set_default_device(id);
}

bool AudioDriver::remove_device(const std::string& id) {
  auto id16 = base::utf8_to_utf16(id);
  bool was_default = false;
  {
    std::lock_guard lock(emulation_->mutex);
    auto it = emulation_->devices.find(id16);
    // A second removal of the same id returns false.
    if (it == emulation_->devices.end() || !it->second->present) return false;
    // The model stays listed (not present) so that what is still registered on it can be seen.
    it->second->present = false;
    if (emulation_->default_render == id16) {
      emulation_->default_render.reset();
      was_default = true;
    }
  }
  emulation_->post_client_notify([id16, was_default](MMNotificationClient& c) {
    (void)c.on_device_state_changed(id16, DeviceState::NotPresent);
    (void)c.on_device_removed(id16);
    if (was_default)
      for (Role r : kRoles) (void)c.on_default_device_changed(DataFlow::Render, r, std::nullopt);
  });
  return true;
}

bool AudioDriver::set_level(const std::string& id, float level) {
  std::lock_guard lock(emulation_->mutex);
  // No range check, no step rounding and no presence check: the level of an unplugged device still
  // changes. Posting under `mutex` only queues; delivery takes `mutex` later, on the notification
  // thread.
  auto it = emulation_->devices.find(base::utf8_to_utf16(id));
  if (it == emulation_->devices.end()) return false;
  auto& device = it->second;
  if (device->level != level) {
    device->level = level;
    emulation_->post_endpoint_notify(device, AudioEmulation::notification_of(*device, nullptr));
  }
  return true;
}

bool AudioDriver::set_mute(const std::string& id, bool muted) {
  std::lock_guard lock(emulation_->mutex);
  auto it = emulation_->devices.find(base::utf8_to_utf16(id));
  if (it == emulation_->devices.end()) return false;
  auto& device = it->second;
  if (device->muted != muted) {
    device->muted = muted;
    emulation_->post_endpoint_notify(device, AudioEmulation::notification_of(*device, nullptr));
  }
  return true;
}

// Affects only later calls of set_master_volume_level_scalar; stored levels are not rounded again.
void AudioDriver::set_level_step(float step) {
  std::lock_guard lock(emulation_->mutex);
  emulation_->level_step = step;
}

void AudioDriver::fire_endpoint_notify(const std::string& id) {
  std::lock_guard lock(emulation_->mutex);
  auto it = emulation_->devices.find(base::utf8_to_utf16(id));
  if (it == emulation_->devices.end()) return;
  // Fires even for an unplugged device, whose callbacks are still listed.
  emulation_->post_endpoint_notify(it->second, AudioEmulation::notification_of(*it->second, nullptr));
}

void AudioDriver::fire_default_device_changed(DataFlow flow, Role role, const std::optional<std::string>& id) {
  // The id is passed on as given; it need not name a known device.
  std::optional<std::u16string> id16;
  if (id) id16 = base::utf8_to_utf16(*id);
  emulation_->post_client_notify([flow, role, id16](MMNotificationClient& c) {
    std::optional<std::u16string_view> view;
    if (id16) view = *id16;
    (void)c.on_default_device_changed(flow, role, view);
  });
}

void AudioDriver::fail_call(const std::string& call, PlatformError error, std::optional<int> times) {
  fail(call, std::move(error), std::nullopt, times);
}

void AudioDriver::null_result(const std::string& call, std::optional<int> times) { empty(call, std::nullopt, times); }

// Defaults to a single crash.
void AudioDriver::crash_call(const std::string& call, int times) { crash(call, std::nullopt, times); }

void AudioDriver::delay_call(const std::string& call, std::chrono::milliseconds delay) {
  FaultDriver::delay(call, delay);
}

void AudioDriver::hold_call(const std::string& call) { (void)block(call); }

void AudioDriver::wait_held(const std::string& call, std::size_t count) {
  auto gate = rules().gate(call);
  // No gate means the call was never held, so there is nothing to wait for.
  if (!gate) return;
  while (!gate->wait_entered(count, std::chrono::hours(1))) continue;  // blocks as long as it takes
}

void AudioDriver::release_call(const std::string& call) { rules().release(call); }

std::optional<float> AudioDriver::level(const std::string& id) const {
  std::lock_guard lock(emulation_->mutex);
  auto it = emulation_->devices.find(base::utf8_to_utf16(id));
  // Removed devices keep their last level and mute, so these getters still answer for them.
  if (it == emulation_->devices.end()) return std::nullopt;
  return it->second->level;
}

std::optional<bool> AudioDriver::muted(const std::string& id) const {
  std::lock_guard lock(emulation_->mutex);
  auto it = emulation_->devices.find(base::utf8_to_utf16(id));
  if (it == emulation_->devices.end()) return std::nullopt;
  return it->second->muted;
}

std::vector<AudioDriver::DeviceInfo> AudioDriver::devices() const {
  std::lock_guard lock(emulation_->mutex);
  std::vector<DeviceInfo> out;
  // The map is ordered by UTF-16 id, which gives the order of the list.
  for (const auto& [id, d] : emulation_->devices) out.push_back({base::utf16_to_utf8(id), d->name, d->level, d->muted, d->present});
  return out;
}

std::optional<std::string> AudioDriver::default_device() const {
  std::lock_guard lock(emulation_->mutex);
  if (!emulation_->default_render) return std::nullopt;
  return base::utf16_to_utf8(*emulation_->default_render);
}

std::size_t AudioDriver::endpoint_callback_count(const std::string& id) const {
  std::lock_guard lock(emulation_->mutex);
  auto it = emulation_->devices.find(base::utf8_to_utf16(id));
  if (it == emulation_->devices.end()) return 0;
  return it->second->callbacks.size();
}

std::size_t AudioDriver::notification_client_count() const {
  std::lock_guard lock(emulation_->mutex);
  return emulation_->clients.size();
}

std::size_t AudioDriver::com_initializations() const {
  std::lock_guard lock(emulation_->mutex);
  return emulation_->com_inits;
}

std::size_t AudioDriver::com_uninitializations() const {
  std::lock_guard lock(emulation_->mutex);
  return emulation_->com_uninits;
}

// Read without `mutex`, as the count is atomic.
std::size_t AudioDriver::live_objects() const { return emulation_->live.load(); }

void AudioDriver::wait_idle() const { emulation_->wait_idle(); }

}  // namespace pordavix::platform
