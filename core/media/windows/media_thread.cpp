/*
 * Runs the body of the media thread. media_actor sets up multithreaded COM and obtains the session
 * manager. It subscribes to the manager's sessions-changed and current-session-changed events
 * through delegates built on the thread's own request sender, refreshes once, and then signals
 * ready. request_loop then serves one request at a time, dispatching each kind to its handler.
 * When a pending transition exists, it also wakes at the transition's deadline to force a refresh.
 * Shutdown runs in a fixed order: first subscriptions are removed, then sessions and the manager
 * are released, and COM is uninitialized last.
 */
#include "core/media/windows/media_thread.hpp"

#include "base/match.hpp"
#include "core/media/windows/commands.hpp"
#include "core/media/windows/refresh.hpp"
#include "core/media/windows/trace.hpp"

namespace pordavix::core {

namespace winrt = platform::winrt;
using base::log::Level;

namespace {

// Each token is present only if its registration succeeded.
struct ManagerTokens {
  std::optional<winrt::EventToken> sessions_changed;
  std::optional<winrt::EventToken> current_session_changed;
};

void unregister_manager_handlers(const MediaSessionManager& manager, ManagerTokens& tokens) {
  auto trace = trace_media_operation("unregister_manager_handlers");
  // std::exchange empties each token before it is revoked, so a second call revokes nothing.
  if (auto t = std::exchange(tokens.sessions_changed, std::nullopt)) (void)manager.SessionsChanged(*t);
  if (auto t = std::exchange(tokens.current_session_changed, std::nullopt)) (void)manager.CurrentSessionChanged(*t);
}

// Obtains the session manager; the error's display text on failure.
std::expected<std::shared_ptr<MediaSessionManager>, std::string> request_manager() {
  auto trace = trace_media_operation("request_manager");
  auto factory = winrt::GetActivationFactory(winrt::SESSION_MANAGER_CLASS);
  if (!factory) return std::unexpected(factory.error().display());
  if (!*factory) return std::unexpected(winrt::hresult_error(0).display());
  auto manager = (*factory)->RequestAsync();
  if (!manager) return std::unexpected(manager.error().display());
  if (!*manager) return std::unexpected(winrt::hresult_error(0).display());
  return std::move(*manager);
}

// Serves requests until Stop or until no sender is left.
void request_loop(MediaThreadState& st, base::Receiver<MediaRequest>& requests) {
  // The transition deadline is re-read under the mutex on each pass, because handlers and
  // refreshes may set or clear it.
  for (;;) {
    std::optional<base::Instant> deadline;
    {
      std::lock_guard lock(st.shared->mutex);
      if (st.shared->pending_transition) deadline = st.shared->pending_transition->deadline;
    }
    MediaRequest request;
    if (!deadline) {
      auto got = requests.recv();
      if (!got) return;  // every sender is gone: as Stop
      request = std::move(*got);
    } else {
      // The deadline is on the injected clock; the wait is cut into slices that end where that
      // clock says the deadline has come.
      auto got = requests.recv_for(st.options.clock->wait_slice(*deadline));
      if (got) {
        request = std::move(*got);
      } else if (got.error() == base::RecvError::Closed) {
        return;
      } else if (st.options.clock->now() >= *deadline) {
        // A synthesized Refresh lets refresh_sessions end a transition whose hold has run out.
        request = MediaRequest::Refresh{"transition_timeout"};
      } else {
        continue;
      }
    }

    // Only Stop yields true; every other kind is handled and the loop continues.
    const bool stop = base::match(
        std::move(request),
        [&](MediaRequest::Refresh&& r) {
          media_log(Level::Debug, "processing media refresh",
                    {{"source", r.reason}, {"process_id", current_process_id()}});
          refresh_sessions(st);
          return false;
        },
        [&](MediaRequest::PropertiesChanged&& p) {
          handle_properties_changed(st, p.source);
          return false;
        },
        [&](MediaRequest::Command&& c) {
          handle_command(st, std::move(c));
          return false;
        },
        [&](MediaRequest::Artwork&& a) {
          handle_artwork(st, std::move(a));
          return false;
        },
        [&](MediaRequest::SessionIsLive&& l) {
          handle_session_is_live(st, std::move(l));
          return false;
        },
        [&](MediaRequest::Prepare&& pr) {
          handle_prepare(st, std::move(pr));
          return false;
        },
        [](MediaRequest::Stop&&) { return true; });
    if (stop) return;
  }
}

}  // namespace

void media_actor(base::Receiver<MediaRequest> requests, base::Sender<MediaRequest> request_sender,
                 base::Sender<MediaEvent> events, std::shared_ptr<MediaHandleShared> shared,
                 base::OneshotSender<ReadyReport> ready, MediaOptions options) {
  auto lifetime = trace_media_operation("actor_lifetime");
  // Both S_OK and S_FALSE count as success, so only a successful initialization is balanced by
  // CoUninitialize.
  const bool com_ok = winrt::CoInitializeEx(nullptr, winrt::COINIT_MULTITHREADED) >= 0;

  auto manager = request_manager();
  // The failure path sends its error text to `ready` and returns before any state or subscription
  // exists.
  if (!manager) {
    (void)ready.send(std::unexpected("failed to get GlobalSystemMediaTransportControlsSessionManager: " +
                                     manager.error()));
    if (com_ok) winrt::CoUninitialize();
    return;
  }

  MediaThreadState st{std::move(*manager), {}, std::move(request_sender), std::move(events), std::move(shared),
                      std::move(options)};
  ManagerTokens tokens;
  // A failed registration leaves the token empty, and the thread runs on without that callback.
  if (auto t = st.manager->SessionsChanged(RefreshDelegate(st.request_sender, "callback_sessions_changed",
                                                           "sessions_changed", Level::Info, "sessions_changed",
                                                           std::nullopt)))
    tokens.sessions_changed = *t;
  if (auto t = st.manager->CurrentSessionChanged(RefreshDelegate(st.request_sender, "callback_current_session_changed",
                                                                 "current_session_changed", Level::Info,
                                                                 "current_session_changed", std::nullopt)))
    tokens.current_session_changed = *t;

  // The cache is populated before ready fires, so the handle's first read sees sessions.
  refresh_sessions(st);
  (void)ready.send({});

  request_loop(st, requests);

  // Shutdown: every subscription goes before any object is released, and no platform object is
  // used once COM is uninitialised.
  unregister_manager_handlers(*st.manager, tokens);
  for (auto& [id, entry] : st.sessions) unregister_session_handlers(entry);
  media_log(Level::Debug, "unregistered media callbacks", {});
  st.sessions.clear();
  st.manager.reset();
  if (com_ok) winrt::CoUninitialize();
}

}  // namespace pordavix::core
