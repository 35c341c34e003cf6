/*
 * Turns media and volume events into pushes to phones, and builds the snapshot a connection gets.
 * `fanout_task` polls both receivers and collects events in a `Window`. The first handled event
 * starts a window of `window_length` and spawns `wake_at` to wake the loop when it ends. `flush`
 * then sends one state message and any artwork that is still current. A media reset skips the
 * window: `raise_media_revision` raises the session's counter under the `media_revisions` lock and
 * pushes `media_reset` at once. `flush` and `send_snapshot` both compare the revision read before
 * the artwork with the current one, and drop artwork that a reset has made stale.
 */
#include "core/server/fanout.hpp"

#include <array>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "base/async.hpp"
#include "base/ids.hpp"
#include "base/match.hpp"
#include "core/server/agent_shared.hpp"
#include "core/server/connection.hpp"

namespace pordavix::core {

namespace asio = boost::asio;

namespace {

// Reads one session's artwork on the blocking pool.
struct ReadArtwork {
  // Held as a shared pointer, so the backend stays alive while the job runs on the blocking pool.
  std::shared_ptr<MediaBackend> media;
  std::string session_id;
  std::optional<Artwork> operator()() const { return media->session_artwork(session_id); }
};

// Wakes the fan-out loop when its window ends.
asio::awaitable<void> wake_at(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<base::Notifier> wake) {
  boost::system::error_code ignored;
  // A cancelled timer ends the wait with an error, which is ignored, so `wake` is still notified.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  wake->notify();
}

struct PendingArtwork {
  std::string session_id;
  // The session's revision when the event was taken; `flush` sends the artwork only if it has not
  // changed since.
  std::uint64_t revision = 0;
  std::optional<Artwork> artwork;
};

// What the fan-out gathered in the current window.
struct Window {
  bool state_changed = false;
  std::vector<PendingArtwork> artwork;
};

void take_media_event(AgentShared& shared, Window& window, MediaEvent event) {
  base::match(
      std::move(event), [&](MediaEvent::SessionsChanged&&) { window.state_changed = true; },
      [&](MediaEvent::MediaReset&& reset) { raise_media_revision(shared, reset.session_id); },
      [&](MediaEvent::ArtworkChanged&& art) {
        // Read when the event arrives, not at flush, so a reset later in the window marks this
        // artwork stale.
        const auto revision = media_revision_of(shared, art.session_id);
        window.artwork.push_back(PendingArtwork{std::move(art.session_id), revision, std::move(art.artwork)});
      });
}

void flush(AgentShared& shared, Window& window) {
  // Built at flush time, so it shows the backend as it is now, however many events led to it.
  if (window.state_changed) (void)shared.pushes.send(build_state_message(shared));
  for (auto& entry : window.artwork) {
    // A reset after the artwork was read makes it stale.
    if (media_revision_of(shared, entry.session_id) != entry.revision) continue;
    (void)shared.pushes.send(build_artwork_message(std::move(entry.session_id), entry.revision, entry.artwork));
  }
  // Clears the flag and the artwork list for the next window.
  window = Window{};
}

enum class Polled { Nothing, Handled, Closed };

Polled poll_media(AgentShared& shared, Window& window, base::Receiver<MediaEvent>& rx) {
  auto r = rx.try_recv();
  if (r) {
    take_media_event(shared, window, std::move(*r));
    return Polled::Handled;
  }
  // An empty but open receiver gives `Nothing`, and the loop then waits; `Closed` from either
  // receiver ends the task.
  return r.error() == base::RecvError::Closed ? Polled::Closed : Polled::Nothing;
}

Polled poll_volume(Window& window, base::Receiver<VolumeState>& rx) {
  auto r = rx.try_recv();
  if (r) {
    // Any volume change, also one inside an open window, makes the state due: the flush
    // reads the volume as it is then.
    window.state_changed = true;
    return Polled::Handled;
  }
  return r.error() == base::RecvError::Closed ? Polled::Closed : Polled::Nothing;
}

}  // namespace

ServerMessage build_state_message(const MediaBackend& media, const VolumeBackend& volume) {
  ServerMessage::State state;
  state.player_selection = true;
  state.pause_before_play = true;
  state.active_session_id = media.active_session_id();
  state.sessions = media.list_sessions();
  state.volume = volume.volume_state();
  return state;
}

ServerMessage build_state_message(const AgentShared& shared) { return build_state_message(*shared.media, *shared.volume); }

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that `EVP_EncodeBlock`
  // writes. For example, 4 bytes give 4*2+1 = 9 places.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  std::size_t written = 0;
  // EVP_EncodeBlock takes an int length: encode in chunks that are a multiple of three.
  constexpr std::size_t kChunk = 3 * (1u << 20);
  // Each chunk except the last is a multiple of three bytes, so padding appears only at the end.
  // Each chunk's output starts on the previous chunk's NUL.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - offset);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes.data() + offset, static_cast<int>(n)));
  }
  // Drops the final NUL, keeping only the encoded characters.
  out.resize(written);
  return out;
}

ServerMessage build_artwork_message(std::string session_id, std::uint64_t revision, const std::optional<Artwork>& artwork) {
  ServerMessage::Artwork message;
  message.session_id = std::move(session_id);
  message.media_revision = revision;
  if (artwork) {
    message.mime = artwork->mime;
    message.data_base64 = base64_encode(artwork->bytes);
  }
  return message;
}

std::uint64_t media_revision_of(AgentShared& shared, std::string_view session_id) {
  auto revisions = shared.media_revisions.lock();
  const auto it = revisions->find(session_id);
  return it == revisions->end() ? 0 : it->second;
}

void raise_media_revision(AgentShared& shared, std::string_view session_id) {
  std::uint64_t revision = 0;
  {
    auto revisions = shared.media_revisions.lock();
    auto it = revisions->find(session_id);
    // A session's first reset takes it from 0 to 1.
    if (it == revisions->end()) it = revisions->emplace(std::string(session_id), 0).first;
    revision = ++it->second;
  }
  (void)shared.pushes.send(ServerMessage::MediaReset{std::string(session_id), revision});
}

asio::awaitable<void> fanout_task(std::shared_ptr<AgentShared> shared, base::Receiver<MediaEvent> media_events,
                                  base::Receiver<VolumeState> volume_events, std::chrono::steady_clock::duration window_length) {
  auto wake = base::Notifier::make();
  media_events.set_waker(wake);
  volume_events.set_waker(wake);
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  Window window;
  std::optional<std::chrono::steady_clock::time_point> window_end;
  bool closed = false;
  while (!closed) {
    // Once the window has passed, flush before taking more events; `continue` then polls both
    // sources again.
    if (window_end && std::chrono::steady_clock::now() >= *window_end) {
      flush(*shared, window);
      window_end.reset();
      continue;
    }
    // One item from the first source that has one, starting at a random source.
    const bool media_first = base::random_below(2) == 0;
    Polled result = Polled::Nothing;
    // At most one item per round. When `k` is 0, media is polled if `media_first` is true,
    // otherwise volume.
    for (int k = 0; k < 2 && result == Polled::Nothing; ++k) {
      result = ((k == 0) == media_first) ? poll_media(*shared, window, media_events) : poll_volume(window, volume_events);
    }
    if (result == Polled::Closed) {
      closed = true;
      continue;
    }
    if (result == Polled::Handled) {
      // Only the first event opens a window; later events join it without making it longer.
      if (!window_end) {
        window_end = std::chrono::steady_clock::now() + window_length;
        timer->expires_at(*window_end);
        asio::co_spawn(co_await asio::this_coro::executor, wake_at(timer, wake), asio::detached);
      }
      continue;
    }
    // Woken by either receiver's waker or by `wake_at` at the end of the window.
    co_await wake->wait();
  }
  // Whatever was gathered goes unsent; the receivers close with the task.
  timer->cancel();
}

void spawn_fanout(std::shared_ptr<AgentShared> shared, base::Receiver<MediaEvent> media_events,
                  base::Receiver<VolumeState> volume_events) {
  // The strand keeps the loop and the `wake_at` coroutines it spawns from running at the same
  // time.
  auto strand = asio::make_strand(shared->executor);
  asio::co_spawn(strand, fanout_task(std::move(shared), std::move(media_events), std::move(volume_events), kFanoutWindow),
                 asio::detached);
}

asio::awaitable<void> send_snapshot(std::shared_ptr<AgentShared> shared, bool is_bluetooth, ConnectionWriter& writer) {
  ServerMessage state = build_state_message(*shared);
  // Unavailable sessions are removed from the snapshot's state only.
  std::erase_if(state.get_if<ServerMessage::State>()->sessions, [](const SessionSnapshot& s) { return !s.available; });
  (void)co_await send_server_message(writer, std::move(state));

  std::vector<std::string> ids;
  // Artwork goes to every listed session, including the unavailable ones left out of the state
  // above.
  for (auto& session : shared->media->list_sessions()) ids.push_back(std::move(session.id));
  for (auto& id : ids) {
    // Read before the blocking read, so a reset during that read is caught by the check further
    // down.
    const std::uint64_t revision = media_revision_of(*shared, id);
    ReadArtwork job{shared->media, id};
    auto read = co_await base::run_blocking(*shared->blocking_pool, std::move(job), "media task panicked");
    // A failed blocking task is treated as a session without artwork.
    std::optional<Artwork> artwork = read ? std::move(*read) : std::nullopt;
    ServerMessage message = build_artwork_message(id, revision, artwork);
    auto* art = message.get_if<ServerMessage::Artwork>();
    // Over-size artwork on Bluetooth is sent with only the session and revision.
    if (is_bluetooth && art->data_base64 && art->data_base64->size() > kBluetoothArtworkMax) {
      art->mime.reset();
      art->data_base64.reset();
    }
    if (media_revision_of(*shared, id) != revision) continue;
    (void)co_await send_server_message(writer, std::move(message));
  }
}

}  // namespace pordavix::core
