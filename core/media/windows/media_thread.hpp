#pragma once
// The media thread: the one place that touches the Windows media sessions. It obtains the
// session manager, subscribes to its changes, keeps one entry per live session, publishes the
// session list into a cache its handle reads, announces changes as MediaEvents, and serves the
// handle's requests one at a time from a single channel. Windows' callbacks only post requests
// into that channel.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/one_of.hpp"
#include "base/owned_thread.hpp"
#include "core/media/model.hpp"

namespace pordavix::core {

// The timings of the media thread; tests shorten them.
struct MediaOptions {
  // Wall-clock stamps of snapshots and skip arithmetic, the transition's hold and the prepare's
  // wait.
  std::shared_ptr<base::Clock> clock = base::system_clock();
  // How long a next or previous command holds back lists without the commanded session.
  std::chrono::milliseconds transition_hold{5000};
  // How long a prepare waits for a raised player's session, and how often it looks.
  std::chrono::milliseconds prepare_window{2000};
  std::chrono::milliseconds prepare_poll{50};
};

// Set after a successful next or previous on the current session (see refresh_sessions).
struct PendingTransition {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  base::Instant deadline;  // on the media thread's clock
};

// The cache shared between the media thread and its handle. Lock order: after the player
// catalog's state mutex; nothing is locked while this is held.
struct MediaHandleShared {
  mutable std::mutex mutex;
  std::vector<SessionSnapshot> sessions;          // the last committed refresh, in Windows' order
  std::optional<std::string> active_session_id;   // the current session at that refresh
  std::optional<PendingTransition> pending_transition;  // the media thread's alone
};

using CommandReply = std::expected<PlayerKeys, MediaError>;
using PrepareReply = std::expected<SessionSnapshot, MediaError>;
// Success, or the text that makes the start fail.
using ReadyReport = base::ReadyReport;

// What the media thread is asked to do, in arrival order.
struct MediaRequestKinds {
  // Re-read the session list; `reason` is a static text naming the cause.
  struct Refresh {
    std::string_view reason;
  };
  // A session's media properties changed.
  struct PropertiesChanged {
    std::string source;
  };
  struct Command {
    std::string session_id;
    MediaCommand command;
    bool selected_player = false;
    base::log::Span span;
    base::OneshotSender<CommandReply> reply;
  };
  struct Artwork {
    std::string session_id;
    base::OneshotSender<std::optional<core::Artwork>> reply;
  };
  struct Stop {};
  struct SessionIsLive {
    std::string session_id;
    base::OneshotSender<bool> reply;
  };
  struct Prepare {
    std::string session_id;
    std::optional<std::string> window_identity;
    base::log::Span span;
    base::OneshotSender<PrepareReply> reply;
  };
};
struct MediaRequest : MediaRequestKinds,
                      base::OneOf<MediaRequestKinds::Refresh, MediaRequestKinds::PropertiesChanged,
                                  MediaRequestKinds::Command, MediaRequestKinds::Artwork, MediaRequestKinds::Stop,
                                  MediaRequestKinds::SessionIsLive, MediaRequestKinds::Prepare> {
  using OneOf::OneOf;
};

// Body of the media thread. `ready` fires exactly once, with success as soon as the first
// session refresh is done or with an error text if the session manager is unavailable; in the
// latter case the thread returns at once. Otherwise it runs until a Stop request arrives or every
// request sender is gone.
void media_actor(base::Receiver<MediaRequest> requests, base::Sender<MediaRequest> request_sender,
                 base::Sender<MediaEvent> events, std::shared_ptr<MediaHandleShared> shared,
                 base::OneshotSender<ReadyReport> ready, MediaOptions options);

}  // namespace pordavix::core
