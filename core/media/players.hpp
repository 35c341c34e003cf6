#pragma once
// The player catalog: the media backend that the phone link service holds. It wraps another
// backend (the media thread's handle) and matches every live session to its player's process
// and window, keeps a session that Windows no longer lists (unavailable) for as long as the
// window that played it exists, can bring such a player back, and re-publishes the media
// events on its own channel, adding SessionsChanged whenever the catalog changed. A worker
// thread refreshes it once a second and on every change event.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/owned_thread.hpp"
#include "core/media/model.hpp"
#include "core/media/windows/media_thread.hpp"

namespace pordavix::core {

struct CatalogEntry {
  SessionSnapshot snapshot;
  std::optional<std::string> window_identity;  // of the matched process window
};

struct CatalogState {
  std::vector<CatalogEntry> entries;  // an entry keeps its place; new ones go to the end
  std::optional<std::string> active_session_id;  // as the inner backend last reported it
};

// Merges the live sessions and the process list into the catalog; true when the entries'
// snapshots or the current-session id changed. Its events are recorded inside `span` when given.
bool catalog_update(CatalogState& state, std::vector<SessionSnapshot> live, const std::vector<PlayerProcess>& processes,
                    std::optional<std::string> active_session_id, const base::log::Span& span = nullptr);

struct CatalogOptions {
  std::chrono::milliseconds refresh_interval{1000};
  // The ticks' time.
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

struct CatalogShared;

class PlayerCatalog final : public MediaBackend {
 public:
  // Builds the catalog over `inner` (taking its event receiver) and starts its worker. Fails
  // when the inner receiver was already taken or the worker thread cannot be started.
  [[nodiscard]] static std::expected<std::shared_ptr<PlayerCatalog>, MediaError> create(
      std::shared_ptr<MediaBackend> inner, CatalogOptions options = {});

  // Stops the worker and waits for it; then releases the inner backend.
  ~PlayerCatalog() override;
  PlayerCatalog(const PlayerCatalog&) = delete;
  PlayerCatalog& operator=(const PlayerCatalog&) = delete;

  [[nodiscard]] std::vector<SessionSnapshot> list_sessions() const override;
  [[nodiscard]] std::optional<std::string> active_session_id() const override;
  [[nodiscard]] std::expected<void, MediaError> run_command(std::string_view session_id, MediaCommand command,
                                                            base::log::Span span = nullptr) override;
  [[nodiscard]] std::optional<Artwork> session_artwork(std::string_view session_id) override;
  [[nodiscard]] std::optional<base::Receiver<MediaEvent>> take_media_events() override;
  // Always empty: the catalog does not offer the process list.
  [[nodiscard]] std::vector<PlayerProcess> player_processes() override;
  [[nodiscard]] std::expected<void, MediaError> run_selected_command(std::string_view session_id,
                                                                     MediaCommand command,
                                                                     base::log::Span span = nullptr) override;
  [[nodiscard]] std::expected<PlayerKeys, MediaError> run_command_with(std::string_view session_id,
                                                                      MediaCommand command, bool selected_player,
                                                                      base::log::Span span = nullptr) override;
  [[nodiscard]] bool session_is_live(std::string_view session_id) override;
  // Uses the window identity the catalog stored for the session; the one given is ignored.
  [[nodiscard]] std::expected<SessionSnapshot, MediaError> prepare_session(
      std::string_view session_id, std::optional<std::string> window_identity,
      base::log::Span span = nullptr) override;

 private:
  PlayerCatalog() = default;

  std::shared_ptr<MediaBackend> inner_;
  std::shared_ptr<CatalogShared> shared_;
  std::mutex events_mutex_;
  std::optional<base::Receiver<MediaEvent>> events_;
  // Last, so that the worker is stopped and joined before the inner backend is released.
  base::OwnedThread worker_;
};

// The whole media side as the agent starts it: the media thread (waited for until it is ready),
// then the catalog over it, both on the media options' clock. The error is the text the agent's start fails with, such as
// "platform error: media thread exited before starting".
[[nodiscard]] std::expected<std::shared_ptr<MediaBackend>, std::string> start_media_backend(
    MediaOptions media = {}, CatalogOptions catalog = {});

}  // namespace pordavix::core
