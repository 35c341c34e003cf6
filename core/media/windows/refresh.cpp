/*
 * Keeps the media thread's map of Windows sessions in step with what Windows lists, and publishes
 * the resulting snapshots to the shared state. Change notifications arrive on Windows threads
 * through RefreshDelegate and PropertiesDelegate, which only post Refresh or PropertiesChanged
 * requests. The media thread answers these with refresh_sessions or handle_properties_changed.
 * refresh_sessions subscribes new ids, restarts entries whose id now names another object, and
 * retires unlisted ones. It then commits the list under the shared mutex unless a pending
 * transition holds it back.
 */
#include "core/media/windows/refresh.hpp"

#include <set>

#include "base/text.hpp"
#include "core/media/windows/trace.hpp"

namespace pordavix::core {

namespace winrt = platform::winrt;
using base::log::Level;

// ---------------------------------------------------------------------------------------------
// Delegates: called by Windows on its own threads; they only post a request.

RefreshDelegate::RefreshDelegate(base::Sender<MediaRequest> s, std::string_view op, std::string_view ev, Level lvl,
                                 std::string_view why, std::optional<std::string> short_id)
    : sender(std::move(s)), operation(op), event(ev), level(lvl), reason(why), sid(std::move(short_id)) {}

// Runs on a Windows thread and touches only its own copies; a failed send is ignored.
void RefreshDelegate::operator()() const {
  auto trace = trace_media_operation(operation);
  base::log::Fields fields{{"event", event}};
  if (sid) fields.push_back({"sid", *sid});
  fields.push_back({"process_id", current_process_id()});
  media_log(level, "media callback", std::move(fields));
  (void)sender.send(MediaRequest::Refresh{reason});
}

namespace {

// Unlike RefreshDelegate it carries the full session id, because handle_properties_changed looks
// the entry up by it.
struct PropertiesDelegate {
  base::Sender<MediaRequest> sender;
  std::string session_id;

  void operator()() const {
    auto trace = trace_media_operation("callback_properties_changed");
    media_log(Level::Debug, "media callback",
              {{"event", "properties_changed"}, {"process_id", current_process_id()}});
    (void)sender.send(MediaRequest::PropertiesChanged{session_id});
  }
};

std::optional<std::string> session_id_of(const MediaSession& session) {
  auto id = session.SourceAppUserModelId();
  if (!id) return std::nullopt;
  return base::utf16_to_utf8(*id);
}

// Equal only when all three fields match, absent equal to absent; a field present on one side and
// absent on the other counts as a change.
bool same_metadata(const std::optional<std::string>& t1, const std::optional<std::string>& a1,
                   const std::optional<std::string>& b1, const std::optional<std::string>& t2,
                   const std::optional<std::string>& a2, const std::optional<std::string>& b2) {
  return t1 == t2 && a1 == a2 && b1 == b2;
}

std::string sid_or_none(const std::optional<std::string>& id) { return id ? short_session_id(*id) : "none"; }

// Logs the end of an entry's session object and drops its subscriptions; the caller then
// removes or replaces the entry.
void retire_entry(SessionEntry& entry) {
  auto trace = trace_media_operation("remove_session");
  media_log(Level::Info, "native playback trace",
            {{"event", "session_removed"},
             {"sid", short_session_id(entry.session_id)},
             {"previous_native_status", entry.native_state ? entry.native_state->native_status : -1}});
  // Reads the retiring object's state once more, before unsubscribing, so the log shows the state
  // it ended in.
  trace_native_playback(entry.session_id, "removed_object_state", read_native_state(*entry.session));
  unregister_session_handlers(entry);
}

SessionEntry new_entry(std::string id, std::shared_ptr<MediaSession> session,
                       const base::Sender<MediaRequest>& request_sender) {
  // A failed subscription leaves its token empty, so unregister_session_handlers skips it. Artwork
  // and native state start unknown, so the first refresh traces the state.
  SessionTokens tokens = register_session_handlers(*session, id, request_sender);
  return SessionEntry{std::move(id), tokens.playback_info, tokens.timeline, tokens.properties, std::nullopt,
                      std::move(session), std::nullopt};
}

}  // namespace

SessionTokens register_session_handlers(const MediaSession& session, std::string_view session_id,
                                        const base::Sender<MediaRequest>& request_sender) {
  auto trace = trace_media_operation("register_session_handlers");
  const std::string sid = short_session_id(session_id);
  SessionTokens tokens;
  // Only the playback-info callback carries the short id and logs at Info; the timeline callback
  // logs at Debug without an id.
  if (auto t = session.PlaybackInfoChanged(RefreshDelegate(request_sender, "callback_playback_info_changed",
                                                           "playback_info_changed", Level::Info,
                                                           "playback_info_changed", sid)))
    tokens.playback_info = *t;
  if (auto t = session.TimelinePropertiesChanged(RefreshDelegate(request_sender, "callback_timeline_changed",
                                                                 "timeline_changed", Level::Debug, "timeline_changed",
                                                                 std::nullopt)))
    tokens.timeline = *t;
  if (auto t = session.MediaPropertiesChanged(PropertiesDelegate{request_sender, std::string(session_id)}))
    tokens.properties = *t;
  return tokens;
}

void unregister_session_handlers(SessionEntry& entry) {
  auto trace = trace_media_operation("unregister_session_handlers");
  // std::exchange empties each token before unsubscribing, so a second call on the same entry does
  // nothing; the unsubscribe result is ignored.
  if (auto t = std::exchange(entry.playback_info_token, std::nullopt)) (void)entry.session->PlaybackInfoChanged(*t);
  if (auto t = std::exchange(entry.timeline_token, std::nullopt)) (void)entry.session->TimelinePropertiesChanged(*t);
  if (auto t = std::exchange(entry.properties_token, std::nullopt)) (void)entry.session->MediaPropertiesChanged(*t);
}

std::optional<std::string> current_session(const MediaSessionManager& manager) {
  auto trace = trace_media_operation("current_session");
  auto session = manager.GetCurrentSession();
  if (!session || !*session) return std::nullopt;
  return session_id_of(**session);
}

NativeState read_native_state(const MediaSession& session) {
  auto trace = trace_media_operation("diagnostic_playback_info_lifetime");
  NativeState state;
  auto info = session.GetPlaybackInfo();
  // hresult keeps the last read that failed: a status failure stays unless the controls read fails
  // as well, and an empty result records 0.
  if (!info) {
    state.hresult = info.error().hresult;
    return state;
  }
  if (!*info) {
    state.hresult = 0;
    return state;
  }
  state.info_ok = true;
  if (auto status = (*info)->PlaybackStatus())
    state.native_status = *status;
  else
    state.hresult = status.error().hresult;
  auto controls_trace = trace_media_operation("diagnostic_playback_controls_lifetime");
  auto controls = (*info)->Controls();
  if (!controls) {
    state.hresult = controls.error().hresult;
  } else if (!*controls) {
    state.hresult = 0;
  } else {
    state.controls_ok = true;
    state.play_enabled = (*controls)->IsPlayEnabled().value_or(false);
    state.pause_enabled = (*controls)->IsPauseEnabled().value_or(false);
    state.stop_enabled = (*controls)->IsStopEnabled().value_or(false);
  }
  return state;
}

void trace_native_playback(std::string_view session_id, std::string_view event, const NativeState& state) {
  media_log(Level::Info, "native playback trace",
            {{"event", event},
             {"sid", short_session_id(session_id)},
             {"native_status", state.native_status},
             {"info_ok", state.info_ok},
             {"controls_ok", state.controls_ok},
             {"play_enabled", state.play_enabled},
             {"pause_enabled", state.pause_enabled},
             {"stop_enabled", state.stop_enabled},
             {"hresult", hresult_text(state.hresult)}});
}

void refresh_sessions(MediaThreadState& st) {
  auto trace = trace_media_operation("refresh_sessions");
  // Read before the list, in a separate call, so it can name a session the list no longer holds.
  const std::optional<std::string> current = current_session(*st.manager);

  auto list = st.manager->GetSessions();
  // On a failed or empty list result nothing changes: entries, subscriptions and the published
  // list stay as they were.
  if (!list || !*list) {
    const std::int32_t hr = list ? 0 : list.error().hresult;
    trace_api_failure("get_sessions", hr);
    media_log(Level::Warn, "native playback trace", {{"event", "refresh_api_failed"}, {"hresult", hresult_text(hr)}});
    return;
  }
  // A failed Size read counts as zero sessions, which retires every entry below and, once
  // committed, publishes an empty list.
  const std::uint32_t size = (*list)->Size().value_or(0);
  media_log(Level::Debug, "enumerated media sessions",
            {{"session_count", size}, {"known_count", st.sessions.size()}, {"process_id", current_process_id()}});

  std::vector<SessionSnapshot> snapshots;
  std::set<std::string, std::less<>> seen;
  for (std::uint32_t i = 0; i < size; ++i) {
    auto got = (*list)->GetAt(i);
    if (!got || !*got) continue;
    std::shared_ptr<MediaSession> session = std::move(*got);
    auto id = session_id_of(*session);
    if (!id) continue;
    // When one id is listed twice, only its first occurrence may replace the entry's object, so
    // the two listings cannot swap subscriptions back and forth within one refresh. Every
    // occurrence still yields a snapshot.
    const bool first_with_id = seen.insert(*id).second;
    auto it = st.sessions.find(*id);
    if (it == st.sessions.end()) {
      it = st.sessions.emplace(*id, new_entry(*id, session, st.request_sender)).first;
    } else if (first_with_id && !winrt::same_object(*it->second.session, *session)) {
      // The session behind the id closed and another one opened under the same id since the
      // last refresh (a second tab of one player, a player restarted quickly): the entry's
      // subscriptions belong to the closed one, so the entry starts over with the new object.
      retire_entry(it->second);
      it->second = new_entry(*id, session, st.request_sender);
    }
    // Traced only when it differs from the stored state, which includes the first read of a new
    // entry.
    NativeState native = read_native_state(*session);
    if (!it->second.native_state || *it->second.native_state != native) {
      trace_native_playback(*id, "registered_state_changed", native);
      it->second.native_state = native;
    }
    snapshots.push_back(read_session_snapshot(*id, *session, *st.options.clock));
  }

  for (auto it = st.sessions.begin(); it != st.sessions.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    retire_entry(it->second);
    it = st.sessions.erase(it);
  }

  bool committed = false;
  {
    std::lock_guard lock(st.shared->mutex);
    auto& shared = *st.shared;
    // Logged whenever the published id differs, so while a transition holds lists back the same
    // change is logged on each refresh.
    if (shared.active_session_id != current) {
      media_log(Level::Info, "native playback trace",
                {{"event", "active_session_changed"},
                 {"previous_sid", sid_or_none(shared.active_session_id)},
                 {"active_sid", sid_or_none(current)},
                 {"session_count", size}});
    }

    // The pending-transition rule: after a next or previous on the current session, lists in
    // which the commanded session is not current are held back until it is current again,
    // another session plays as current, its metadata changed, or the hold has passed.
    const auto now = st.options.clock->now();
    auto& transition = shared.pending_transition;
    // Example: after a next on A with title X recorded, a list where A is current and playing X
    // commits but keeps the hold. One where B is current and paused is held back until the
    // deadline. One where B plays as current, or A plays Y, clears the hold and commits.
    bool commit = false;
    bool decided = false;
    if (!transition) {
      commit = decided = true;
    } else if (current && !snapshots.empty()) {
      auto found = std::find_if(snapshots.begin(), snapshots.end(),
                                [&](const SessionSnapshot& s) { return s.id == *current; });
      if (found != snapshots.end() && found->status == PlaybackStatus::Playing) {
        if (found->id != transition->session_id ||
            !same_metadata(found->title, found->artist, found->album, transition->title, transition->artist,
                           transition->album)) {
          transition.reset();
          commit = decided = true;
        }
      }
    }
    if (!decided) {
      if (now >= transition->deadline) {
        transition.reset();
        commit = true;
      } else {
        // Before the deadline a list is committed only while the commanded session is current, and
        // the hold itself stays in place.
        commit = current && *current == transition->session_id;
      }
    }
    if (commit) {
      shared.sessions = std::move(snapshots);
      shared.active_session_id = current;
      committed = true;
    }
  }
  // Sent after the lock is released, and only for a committed list.
  if (committed) (void)st.events.send(MediaEvent::SessionsChanged{});
}

// The previous metadata comes from the published list, which a pending transition may have held
// back. The fresh metadata comes from a direct read of the entry's session. The artwork is read
// now, before the refresh.
void handle_properties_changed(MediaThreadState& st, const std::string& source) {
  auto trace = trace_media_operation("properties_changed");
  struct Metadata {
    std::optional<std::string> title, artist, album;
  };
  std::optional<Metadata> previous;
  {
    std::lock_guard lock(st.shared->mutex);
    for (const auto& s : st.shared->sessions) {
      if (s.id == source) {
        previous = Metadata{s.title, s.artist, s.album};
        break;
      }
    }
  }

  std::optional<Metadata> fresh;
  std::optional<Artwork> artwork;
  if (auto it = st.sessions.find(source); it != st.sessions.end()) {
    SessionSnapshot snap = read_session_snapshot(source, *it->second.session, *st.options.clock);
    fresh = Metadata{std::move(snap.title), std::move(snap.artist), std::move(snap.album)};
    artwork = read_artwork(*it->second.session);
  }

  // A reset needs both sides, so a session that is not yet published, or has no entry, sends none.
  bool reset = false;
  if (previous && fresh &&
      !same_metadata(previous->title, previous->artist, previous->album, fresh->title, fresh->artist, fresh->album)) {
    (void)st.events.send(MediaEvent::MediaReset{source});
    reset = true;
  }

  refresh_sessions(st);

  if (auto it = st.sessions.find(source); it != st.sessions.end()) {
    // The refresh may have replaced the entry, and a new entry has no last artwork, so any artwork
    // read above counts as changed. After a reset the artwork is announced even when unchanged,
    // absent, or when the entry is gone.
    const bool changed = it->second.last_artwork != artwork;
    it->second.last_artwork = artwork;
    if (changed || reset) (void)st.events.send(MediaEvent::ArtworkChanged{source, std::move(artwork)});
  } else if (reset) {
    (void)st.events.send(MediaEvent::ArtworkChanged{source, std::move(artwork)});
  }
}

// Replies with a fresh read, not the last announced thumbnail, and leaves last_artwork untouched;
// an unknown id gets no artwork.
void handle_artwork(MediaThreadState& st, MediaRequest::Artwork request) {
  std::optional<Artwork> artwork;
  if (auto it = st.sessions.find(request.session_id); it != st.sessions.end())
    artwork = read_artwork(*it->second.session);
  (void)request.reply.send(std::move(artwork));
}

}  // namespace pordavix::core
