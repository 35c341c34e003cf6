#pragma once
// The media backend that fronts the media thread "pordavix-media": acting operations become
// requests on the thread's channel and block for the reply; the session list and the current
// session id are copies of the cache the thread publishes. Dropping the handle stops the thread
// (after the requests already queued) and joins it.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/owned_thread.hpp"
#include "core/media/model.hpp"
#include "core/media/windows/media_thread.hpp"

namespace pordavix::core {

class WindowsMedia final : public MediaBackend {
 public:
  // Starts the media thread and waits, without a time limit, until it reports. Fails with a
  // Platform error carrying the thread's own text, "media thread exited before starting", or the
  // system's text when the thread cannot be created.
  [[nodiscard]] static std::expected<std::shared_ptr<WindowsMedia>, MediaError> start(MediaOptions options = {});

  ~WindowsMedia() override;
  WindowsMedia(const WindowsMedia&) = delete;
  WindowsMedia& operator=(const WindowsMedia&) = delete;

  [[nodiscard]] std::vector<SessionSnapshot> list_sessions() const override;
  [[nodiscard]] std::optional<std::string> active_session_id() const override;
  [[nodiscard]] std::expected<void, MediaError> run_command(std::string_view session_id, MediaCommand command,
                                                            base::log::Span span = nullptr) override;
  [[nodiscard]] std::optional<Artwork> session_artwork(std::string_view session_id) override;
  [[nodiscard]] std::optional<base::Receiver<MediaEvent>> take_media_events() override;
  [[nodiscard]] std::vector<PlayerProcess> player_processes() override;
  [[nodiscard]] std::expected<void, MediaError> run_selected_command(std::string_view session_id,
                                                                     MediaCommand command,
                                                                     base::log::Span span = nullptr) override;
  [[nodiscard]] std::expected<PlayerKeys, MediaError> run_command_with(std::string_view session_id,
                                                                      MediaCommand command, bool selected_player,
                                                                      base::log::Span span = nullptr) override;
  [[nodiscard]] bool session_is_live(std::string_view session_id) override;
  [[nodiscard]] std::expected<SessionSnapshot, MediaError> prepare_session(
      std::string_view session_id, std::optional<std::string> window_identity,
      base::log::Span span = nullptr) override;

 private:
  WindowsMedia(base::Sender<MediaRequest> requests, std::shared_ptr<MediaHandleShared> shared,
               base::Receiver<MediaEvent> events, base::OwnedThread thread);

  base::Sender<MediaRequest> requests_;
  std::shared_ptr<MediaHandleShared> shared_;
  std::mutex events_mutex_;
  std::optional<base::Receiver<MediaEvent>> events_;
  // Last, so that the thread is stopped (after the requests already queued) and joined first.
  base::OwnedThread thread_;
};

}  // namespace pordavix::core
