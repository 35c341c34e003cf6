#pragma once
// The volume backend on Core Audio. Every Core Audio object lives on one thread,
// "pordavix-volume", so nothing else has to synchronise with them; this class is that thread's
// handle. The thread tracks the console role's default output device (re-binding when the user
// switches devices), carries out set requests and publishes each new volume or mute as an
// event. It also keeps a snapshot of the state so that readers never wait on the thread.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/one_of.hpp"
#include "base/owned_thread.hpp"
#include "core/media/model.hpp"
#include "core/volume/volume.hpp"

namespace pordavix::core {

// Success, or a text for the user.
using VolumeReply = std::expected<void, std::string>;

// What the volume thread is asked to do, in the order the requests arrive.
struct VolumeRequestKinds {
  // The endpoint reported a change of volume or mute.
  struct EndpointNotification {};
  // The default render endpoint of the console role changed.
  struct DefaultDeviceChanged {};
  struct SetVolume {
    float level = 0.0f;  // already clamped
    base::OneshotSender<VolumeReply> reply;
  };
  struct SetMute {
    bool muted = false;
    base::OneshotSender<VolumeReply> reply;
  };
  struct Stop {};
};
struct VolumeRequest : VolumeRequestKinds,
                       base::OneOf<VolumeRequestKinds::EndpointNotification, VolumeRequestKinds::DefaultDeviceChanged,
                                   VolumeRequestKinds::SetVolume, VolumeRequestKinds::SetMute,
                                   VolumeRequestKinds::Stop> {
  using OneOf::OneOf;
};

// The state that the volume thread writes and every reader copies.
struct CachedVolumeState {
  mutable std::mutex mutex;  // taken before the event channel's own lock
  VolumeState state;
};

class WindowsVolume final : public VolumeBackend {
 public:
  // Starts the volume thread and waits until it is ready. Fails with a Platform error carrying
  // the thread's own text, "volume thread exited before starting", or the system's text when
  // the thread cannot be created.
  [[nodiscard]] static std::expected<std::unique_ptr<WindowsVolume>, MediaError> start();

  // Stops the thread after the requests already queued and waits for it to end.
  ~WindowsVolume() override;
  WindowsVolume(const WindowsVolume&) = delete;
  WindowsVolume& operator=(const WindowsVolume&) = delete;

  [[nodiscard]] VolumeState volume_state() const override;
  [[nodiscard]] VolumeReply set_volume(float level) override;
  [[nodiscard]] VolumeReply set_mute(bool muted) override;
  [[nodiscard]] std::optional<base::Receiver<VolumeState>> take_volume_events() override;

 private:
  WindowsVolume(base::Sender<VolumeRequest> request_sender, std::shared_ptr<CachedVolumeState> cached_state,
                base::Receiver<VolumeState> event_receiver, base::OwnedThread join_handle);
  [[nodiscard]] VolumeReply request(VolumeRequest req, base::OneshotReceiver<VolumeReply> reply);

  base::Sender<VolumeRequest> request_sender_;
  std::shared_ptr<CachedVolumeState> cached_state_;
  std::mutex event_mutex_;
  std::optional<base::Receiver<VolumeState>> event_receiver_;
  // Last, so that the thread is stopped (after the requests already queued) and joined first.
  base::OwnedThread join_handle_;
};

}  // namespace pordavix::core
