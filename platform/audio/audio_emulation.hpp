#pragma once
// The in-process model of the PC's audio devices that answers the Core Audio calls of
// platform/audio/core_audio.hpp, and the driver through which tests (and the control socket)
// play the part of the system and its user: add, remove and replace devices, change a device's
// level and mute, fire notifications, and make any named call fail, yield no object, wait,
// stall or crash its thread.
//
// Notifications are delivered in order on the emulation's own thread ("audio-notify"), never on
// the caller's. Once an unregister call has returned, the callback it removed is not called again.
//
// Call names, as the platform spells them, optionally qualified by the object kind: "Com"
// ("CoInitializeEx", "CoCreateInstance"), "MMDeviceEnumerator" ("GetDefaultAudioEndpoint",
// "RegisterEndpointNotificationCallback", "UnregisterEndpointNotificationCallback"), "MMDevice"
// ("Activate"), "AudioEndpointVolume" ("RegisterControlChangeNotify",
// "UnregisterControlChangeNotify", "GetMasterVolumeLevelScalar", "SetMasterVolumeLevelScalar",
// "GetMute", "SetMute"). Faults take the common vocabulary (platform/common/fault_rules.hpp); an
// empty result is an object call that succeeds without an object (other calls proceed).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/core_audio.hpp"
#include "platform/common/fault_rules.hpp"

namespace pordavix::platform {

class AudioEmulation;

class AudioDriver : public FaultDriver {
 public:
  // Installs a new emulation with no devices as the one the process's Core Audio calls use, and
  // returns its driver. Objects made from an earlier emulation keep working against that one.
  [[nodiscard]] static AudioDriver install_fresh();
  // The driver of the installed emulation; on first use the process gets one with a single
  // default output device, "Speakers", at level 0.5, not muted.
  [[nodiscard]] static AudioDriver current();

  // --- devices (ids and names are UTF-8 here) ------------------------------------------------

  // Adds an active render device (an existing device with the id is gone first: its objects
  // stop working). Notifies OnDeviceAdded and OnDeviceStateChanged.
  void add_device(const std::string& id, const std::string& name, float level = 0.5f, bool muted = false);
  // Makes the device the default render device for every role and notifies
  // OnDefaultDeviceChanged for each role (console, multimedia, communications). False when no
  // active device has the id.
  bool set_default_device(const std::string& id);
  // Adds the device and makes it the default.
  void replace_default_device(const std::string& id, const std::string& name, float level = 0.5f,
                              bool muted = false);
  // Unplugs the device: every object of it fails from now on. Notifies OnDeviceStateChanged and
  // OnDeviceRemoved and, when it was the default, OnDefaultDeviceChanged without a device for
  // each role (no default is left). False when no device has the id.
  bool remove_device(const std::string& id);

  // --- the system's side of the endpoint --------------------------------------------------------

  // Changes the level or mute as the user would in the system's mixer; notifies the callbacks
  // registered on the device when the value changed. False when no device has the id.
  bool set_level(const std::string& id, float level);
  bool set_mute(const std::string& id, bool muted);
  // The endpoint keeps levels set through SetMasterVolumeLevelScalar rounded to this step, as
  // hardware with coarse steps does (0: kept exactly, the default).
  void set_level_step(float step);

  // Raw notifications, whether or not anything changed.
  void fire_endpoint_notify(const std::string& id);
  void fire_default_device_changed(DataFlow flow, Role role, const std::optional<std::string>& id);

  // --- faults: fail, empty, delay, block, crash, clear_faults and call_count (FaultDriver) ---
  // and the same rules under the names the audio tests know them by:

  // The next `times` calls (every call when not given) fail with the error.
  void fail_call(const std::string& call, PlatformError error, std::optional<int> times = std::nullopt);
  // The next `times` calls (every call when not given) succeed without yielding an object.
  void null_result(const std::string& call, std::optional<int> times = std::nullopt);
  // The next `times` calls throw instead of answering: the calling thread crashes there (only
  // a thread's outermost frame catches it).
  void crash_call(const std::string& call, int times = 1);
  // Every call waits this long before it is answered.
  void delay_call(const std::string& call, std::chrono::milliseconds delay);
  // Calls stall until release_call; wait_held blocks until `count` callers are stalled there.
  void hold_call(const std::string& call);
  void wait_held(const std::string& call, std::size_t count = 1);
  void release_call(const std::string& call);

  // --- observing ----------------------------------------------------------------------------------

  [[nodiscard]] std::optional<float> level(const std::string& id) const;
  [[nodiscard]] std::optional<bool> muted(const std::string& id) const;
  [[nodiscard]] std::optional<std::string> default_device() const;
  // Every device the emulation knows, in id order; a removed one stays listed, not present.
  struct DeviceInfo {
    std::string id, name;
    float level = 0.0f;
    bool muted = false;
    bool present = false;
  };
  [[nodiscard]] std::vector<DeviceInfo> devices() const;
  // Callbacks registered on the device's endpoint volume objects now.
  [[nodiscard]] std::size_t endpoint_callback_count(const std::string& id) const;
  [[nodiscard]] std::size_t notification_client_count() const;
  // Successful COM initialisations and uninitialisations so far.
  [[nodiscard]] std::size_t com_initializations() const;
  [[nodiscard]] std::size_t com_uninitializations() const;
  // Enumerator, device and endpoint volume objects not yet released.
  [[nodiscard]] std::size_t live_objects() const;
  // Blocks until every notification queued so far has been delivered.
  void wait_idle() const;

 private:
  explicit AudioDriver(std::shared_ptr<AudioEmulation> emulation);
  std::shared_ptr<AudioEmulation> emulation_;
};

}  // namespace pordavix::platform
