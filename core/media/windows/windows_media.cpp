/*
 * Fronts the media thread. start creates the shared cache and the request and event channels,
 * launches the thread and waits for its ready report. Each acting method sends one request
 * carrying a oneshot sender and blocks the caller on the matching receiver. A failed send or a
 * dropped reply turns into an error, or into an empty or false answer. The session list and the
 * active id are read from the cache under its mutex, without involving the thread. The OwnedThread
 * wrapper is given a stop action that queues a Stop request behind those already sent.
 */
#include "core/media/windows/windows_media.hpp"

#include "core/media/windows/processes.hpp"
#include "core/media/windows/trace.hpp"

namespace pordavix::core {

namespace {

// 2u << 20 is 2,097,152 bytes, the thread's stack size.
constexpr std::size_t media_thread_stack = 2u << 20;

MediaError start_error(const base::ThreadStartError& e) {
  // A thread that ended before reporting gets a fixed message; any other start error keeps its own
  // text.
  if (e.kind == base::ThreadStartError::Kind::EndedBeforeReady)
    return MediaError::platform("media thread exited before starting");
  return MediaError::platform(e.message);
}

}  // namespace

std::expected<std::shared_ptr<WindowsMedia>, MediaError> WindowsMedia::start(MediaOptions options) {
  auto shared = std::make_shared<MediaHandleShared>();
  auto [request_tx, request_rx] = base::unbounded_channel<MediaRequest>();
  auto [event_tx, event_rx] = base::unbounded_channel<MediaEvent>();

  // The lambda takes the receiving request end, a copy of the request sender, the event sender,
  // the cache and the options by move, since it runs on the new thread.
  auto thread = base::start_and_await_ready(
      "pordavix-media", media_thread_stack,
      [requests = std::move(request_rx), request_sender = request_tx, events = std::move(event_tx), shared,
       options = std::move(options)](base::OneshotSender<ReadyReport> ready) mutable {
        // Any exception from media_actor is caught and only logged, so none escapes the thread
        // function.
        try {
          media_actor(std::move(requests), std::move(request_sender), std::move(events), std::move(shared),
                      std::move(ready), std::move(options));
        } catch (...) {
          // A fault inside the platform ends the thread; its handle reports the thread as gone.
          media_log(base::log::Level::Error, "media thread ended by a fault",
                    {{"process_id", current_process_id()}});
        }
      });
  if (!thread) return std::unexpected(start_error(thread.error()));
  // The stop action uses the handle's own sender copy. Its send result is discarded, so stopping a
  // thread that has already ended raises no error.
  base::OwnedThread owned(std::move(*thread), [stop = request_tx] { (void)stop.send(MediaRequest::Stop{}); });
  // The constructor is private, so make_shared cannot reach it and the handle is built with new.
  return std::shared_ptr<WindowsMedia>(
      new WindowsMedia(std::move(request_tx), std::move(shared), std::move(event_rx), std::move(owned)));
}

WindowsMedia::WindowsMedia(base::Sender<MediaRequest> requests, std::shared_ptr<MediaHandleShared> shared,
                           base::Receiver<MediaEvent> events, base::OwnedThread thread)
    : requests_(std::move(requests)), shared_(std::move(shared)), events_(std::move(events)), thread_(std::move(thread)) {}

WindowsMedia::~WindowsMedia() = default;

std::vector<SessionSnapshot> WindowsMedia::list_sessions() const {
  // Returns a copy taken under the cache's mutex, never a reference into it.
  std::lock_guard lock(shared_->mutex);
  return shared_->sessions;
}

std::optional<std::string> WindowsMedia::active_session_id() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->active_session_id;
}

std::expected<void, MediaError> WindowsMedia::run_command(std::string_view session_id, MediaCommand command,
                                                          base::log::Span span) {
  // The player keys in the reply are dropped; only success or the error is passed on.
  auto r = run_command_with(session_id, std::move(command), false, std::move(span));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, MediaError> WindowsMedia::run_selected_command(std::string_view session_id, MediaCommand command,
                                                                   base::log::Span span) {
  auto r = run_command_with(session_id, std::move(command), true, std::move(span));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<PlayerKeys, MediaError> WindowsMedia::run_command_with(std::string_view session_id,
                                                                    MediaCommand command, bool selected_player,
                                                                    base::log::Span span) {
  auto [tx, rx] = base::oneshot<CommandReply>();
  // A selected-player command reports Unavailable on a failed send or a dropped reply. A plain
  // command reports a Platform error naming the step that failed.
  if (!requests_.send(MediaRequest::Command{std::string(session_id), std::move(command), selected_player,
                                            std::move(span), std::move(tx)}))
    return std::unexpected(selected_player ? MediaError::unavailable() : MediaError::platform("media thread not running"));
  // Blocks the calling thread until the media thread replies or drops the sender.
  auto reply = rx.recv();
  if (!reply)
    return std::unexpected(selected_player ? MediaError::unavailable()
                                           : MediaError::platform("media thread dropped reply"));
  return std::move(*reply);
}

std::optional<Artwork> WindowsMedia::session_artwork(std::string_view session_id) {
  auto [tx, rx] = base::oneshot<std::optional<Artwork>>();
  // A failed send or a dropped reply both read as no artwork.
  if (!requests_.send(MediaRequest::Artwork{std::string(session_id), std::move(tx)})) return std::nullopt;
  auto reply = rx.recv();
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::optional<base::Receiver<MediaEvent>> WindowsMedia::take_media_events() {
  std::lock_guard lock(events_mutex_);
  // Moving out of an optional leaves it engaged, so the reset is what makes later calls return
  // nullopt; the receiver can be taken once.
  auto out = std::move(events_);
  events_.reset();
  return out;
}

// Enumerated on the calling thread; no request goes to the media thread.
std::vector<PlayerProcess> WindowsMedia::player_processes() { return list_player_processes(); }

bool WindowsMedia::session_is_live(std::string_view session_id) {
  auto [tx, rx] = base::oneshot<bool>();
  if (!requests_.send(MediaRequest::SessionIsLive{std::string(session_id), std::move(tx)})) return false;
  auto reply = rx.recv();
  // Live only when the thread answered true; a failed send or a dropped reply reads as not live.
  return reply && *reply;
}

std::expected<SessionSnapshot, MediaError> WindowsMedia::prepare_session(std::string_view session_id,
                                                                        std::optional<std::string> window_identity,
                                                                        base::log::Span span) {
  auto [tx, rx] = base::oneshot<PrepareReply>();
  if (!requests_.send(MediaRequest::Prepare{std::string(session_id), std::move(window_identity), std::move(span),
                                            std::move(tx)}))
    return std::unexpected(MediaError::unavailable());
  auto reply = rx.recv();
  // Both failures of the exchange report Unavailable, as a failed send does.
  if (!reply) return std::unexpected(MediaError::unavailable());
  return std::move(*reply);
}

}  // namespace pordavix::core
