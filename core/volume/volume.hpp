#pragma once
// Platform-independent view of the PC's output volume: `VolumeState`, and `VolumeBackend`,
// which the phone link service uses to query, adjust and mute it.
#include <expected>
#include <optional>
#include <string>

#include "base/channel.hpp"

namespace pordavix::core {

// The default render endpoint's master volume (a scalar from 0.0 to 1.0, kept at full
// 32-bit precision) and its mute flag.
struct VolumeState {
  float level = 0.0f;
  bool muted = false;

  bool operator==(const VolumeState&) const = default;
};

// Shared between threads. `volume_state` and `take_volume_events` never wait; `set_volume` and
// `set_mute` block the caller until the volume thread answers, so they are called only from
// threads that may block (never from a runtime worker).
class VolumeBackend {
 public:
  virtual ~VolumeBackend() = default;

  // A copy of the cached state.
  [[nodiscard]] virtual VolumeState volume_state() const = 0;
  // Sets the master level, clamped to 0.0..1.0. The error is a text for the user.
  [[nodiscard]] virtual std::expected<void, std::string> set_volume(float level) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_mute(bool muted) = 0;
  // Hands out the state-event receiver once: the first call gets it, later calls get none.
  [[nodiscard]] virtual std::optional<base::Receiver<VolumeState>> take_volume_events() = 0;
};

}  // namespace pordavix::core
