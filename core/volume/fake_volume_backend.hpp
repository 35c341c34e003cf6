#pragma once
// A scriptable VolumeBackend for the tests of the phone link service: a fixed state (0.5, not
// muted) the test can change, every set call recorded, an error to answer sets with, and state
// events the test pushes.
//
//   auto volume = std::make_shared<FakeVolumeBackend>();
//   volume->set_state({0.25f, false});
//   volume->fail("The audio device is gone");
//   volume->emit({0.8f, true});
//   EXPECT_EQ(volume->set_levels(), std::vector<float>{1.0f});
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "core/volume/volume.hpp"

namespace pordavix::core {

class FakeVolumeBackend final : public VolumeBackend {
 public:
  FakeVolumeBackend() {
    auto [tx, rx] = base::unbounded_channel<VolumeState>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  [[nodiscard]] VolumeState volume_state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Recorded even when failing; the state changes only when the set succeeds.
  [[nodiscard]] std::expected<void, std::string> set_volume(float level) override {
    std::lock_guard lock(mutex_);
    set_levels_.push_back(level);
    if (error_) return std::unexpected(*error_);
    state_.level = level;
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> set_mute(bool muted) override {
    std::lock_guard lock(mutex_);
    set_mutes_.push_back(muted);
    if (error_) return std::unexpected(*error_);
    state_.muted = muted;
    return {};
  }
  [[nodiscard]] std::optional<base::Receiver<VolumeState>> take_volume_events() override {
    std::lock_guard lock(mutex_);
    return std::exchange(rx_, std::nullopt);
  }

  // Every later set answers with this text.
  void fail(std::string text) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
  }
  void set_state(VolumeState s) {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  // Pushes a state event; false once the receiver is gone or the events were closed.
  bool emit(VolumeState s) {
    std::lock_guard lock(mutex_);
    return tx_.send(s);
  }
  // Ends the event stream, as when the volume thread stops.
  void close_events() {
    std::lock_guard lock(mutex_);
    tx_ = {};
  }

  [[nodiscard]] std::vector<float> set_levels() const {
    std::lock_guard lock(mutex_);
    return set_levels_;
  }
  [[nodiscard]] std::vector<bool> set_mutes() const {
    std::lock_guard lock(mutex_);
    return set_mutes_;
  }

 private:
  mutable std::mutex mutex_;
  VolumeState state_{0.5f, false};
  std::optional<std::string> error_;
  base::Sender<VolumeState> tx_;
  std::optional<base::Receiver<VolumeState>> rx_;
  std::vector<float> set_levels_;
  std::vector<bool> set_mutes_;
};

}  // namespace pordavix::core
