#pragma once
// Core Audio as the volume layer uses it: the device enumerator with the default render endpoint,
// the endpoint's volume control, and the two notification interfaces that the caller implements
// and the platform calls from threads of its own. Objects are reference counted (shared_ptr);
// every call can fail with a PlatformError.
//
// Behind these interfaces runs the process's audio emulation (platform/audio/audio_emulation.hpp),
// which tests drive.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform {

// HRESULTs the audio calls report.
inline constexpr std::int32_t S_OK_HR = 0;
inline constexpr std::int32_t S_FALSE_HR = 1;
inline constexpr std::int32_t E_INVALIDARG_HR = static_cast<std::int32_t>(0x80070057u);
inline constexpr std::int32_t E_POINTER_HR = static_cast<std::int32_t>(0x80004003u);
inline constexpr std::int32_t E_OUTOFMEMORY_HR = static_cast<std::int32_t>(0x8007000Eu);
inline constexpr std::int32_t REGDB_E_CLASSNOTREG_HR = static_cast<std::int32_t>(0x80040154u);
inline constexpr std::int32_t RPC_E_CHANGED_MODE_HR = static_cast<std::int32_t>(0x80010106u);
inline constexpr std::int32_t AUDCLNT_E_DEVICE_INVALIDATED_HR = static_cast<std::int32_t>(0x88890004u);


enum class DataFlow : std::int32_t { Render = 0, Capture = 1, All = 2 };
enum class Role : std::int32_t { Console = 0, Multimedia = 1, Communications = 2 };
enum class DeviceState : std::uint32_t { Active = 1, Disabled = 2, NotPresent = 4, Unplugged = 8 };
enum class ClsCtx : std::uint32_t { InprocServer = 1, InprocHandler = 2, LocalServer = 4, RemoteServer = 16, All = 23 };
enum class CoInit : std::uint32_t { MultiThreaded = 0, ApartmentThreaded = 2 };

using Guid = std::array<std::uint8_t, 16>;

struct PropertyKey {
  Guid fmtid{};
  std::uint32_t pid = 0;
};

// What a volume notification carries: the caller's event context of the change (all zero when
// none was given), and the endpoint's new mute flag, master level and channel levels.
struct AudioVolumeNotificationData {
  Guid event_context{};
  bool muted = false;
  float master_volume = 0.0f;
  std::vector<float> channel_volumes;
};

// Implemented by the caller; called on a platform thread after every change of volume or mute
// of the endpoint it is registered on. Must not unregister itself from inside the call.
class AudioEndpointVolumeCallback {
 public:
  virtual ~AudioEndpointVolumeCallback() = default;
  virtual std::int32_t on_notify(const AudioVolumeNotificationData& data) = 0;
};

// Implemented by the caller; called on a platform thread when devices come, go or change, and
// when the default device of a flow and role changes (the id is absent when no device is left).
class MMNotificationClient {
 public:
  virtual ~MMNotificationClient() = default;
  virtual std::int32_t on_device_state_changed(std::u16string_view device_id, DeviceState new_state) = 0;
  virtual std::int32_t on_device_added(std::u16string_view device_id) = 0;
  virtual std::int32_t on_device_removed(std::u16string_view device_id) = 0;
  virtual std::int32_t on_default_device_changed(DataFlow flow, Role role,
                                                 std::optional<std::u16string_view> default_device_id) = 0;
  virtual std::int32_t on_property_value_changed(std::u16string_view device_id, const PropertyKey& key) = 0;
};

// The volume control of one endpoint. Once its device is gone every call fails with
// AUDCLNT_E_DEVICE_INVALIDATED; the object never works again.
class AudioEndpointVolume {
 public:
  virtual ~AudioEndpointVolume() = default;
  [[nodiscard]] virtual PlatformResult<void> register_control_change_notify(
      std::shared_ptr<AudioEndpointVolumeCallback> callback) = 0;
  [[nodiscard]] virtual PlatformResult<void> unregister_control_change_notify(
      const std::shared_ptr<AudioEndpointVolumeCallback>& callback) = 0;
  [[nodiscard]] virtual PlatformResult<float> get_master_volume_level_scalar() = 0;
  // level in 0.0..1.0; event_context (may be null) is handed to the notifications it causes.
  [[nodiscard]] virtual PlatformResult<void> set_master_volume_level_scalar(float level, const Guid* event_context) = 0;
  // A BOOL: any non-zero value means muted.
  [[nodiscard]] virtual PlatformResult<std::int32_t> get_mute() = 0;
  [[nodiscard]] virtual PlatformResult<void> set_mute(bool muted, const Guid* event_context) = 0;
};

class MMDevice {
 public:
  virtual ~MMDevice() = default;
  [[nodiscard]] virtual PlatformResult<std::u16string> get_id() = 0;
  [[nodiscard]] virtual PlatformResult<DeviceState> get_state() = 0;
  // Activates the device's volume control (no activation parameters). A successful call may
  // still yield no object.
  [[nodiscard]] virtual PlatformResult<std::shared_ptr<AudioEndpointVolume>> activate_endpoint_volume(ClsCtx ctx) = 0;
};

class MMDeviceEnumerator {
 public:
  virtual ~MMDeviceEnumerator() = default;
  // Fails with E_NOTFOUND when no device is the default for the flow and role. A successful
  // call may still yield no object.
  [[nodiscard]] virtual PlatformResult<std::shared_ptr<MMDevice>> get_default_audio_endpoint(DataFlow flow,
                                                                                             Role role) = 0;
  [[nodiscard]] virtual PlatformResult<void> register_endpoint_notification_callback(
      std::shared_ptr<MMNotificationClient> client) = 0;
  [[nodiscard]] virtual PlatformResult<void> unregister_endpoint_notification_callback(
      const std::shared_ptr<MMNotificationClient>& client) = 0;
};

// COM on the calling thread. A failed initialisation leaves COM as it was; only a successful
// one is to be balanced by co_uninitialize.
[[nodiscard]] PlatformResult<void> co_initialize_ex(CoInit mode);
void co_uninitialize();
// CoCreateInstance of the MMDeviceEnumerator class. A successful call may still yield no object.
[[nodiscard]] PlatformResult<std::shared_ptr<MMDeviceEnumerator>> co_create_mm_device_enumerator(ClsCtx ctx);

}  // namespace pordavix::platform
