/*
 * Emulates COM initialisation and the media-session API against the installed MediaDesktop. Every
 * public call goes through emulate or transport, which first let the desktop record the touch and
 * apply fault rules, then run the real body. Value objects (media properties, playback info,
 * timeline, controls, streams, session lists) hold a snapshot of session state copied under the
 * desktop mutex, so later changes never reach them. Calls that fetch values or send commands look
 * the live session up by key and fail with RPC_E_DISCONNECTED once it is removed. Subscriptions
 * and transport requests change state under the mutex and queue the resulting handlers only after
 * releasing it.
 */
#include "platform/media/media_sessions.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/media/media_emulation.hpp"

namespace pordavix::platform::winrt {

using emulation::EventKind;
using emulation::MediaDesktop;
using emulation::ObjectRef;
using emulation::SessionState;
using emulation::Verdict;

// ---------------------------------------------------------------------------------------------
// COM

namespace {
// Per-thread COM state, kept thread_local so each thread counts its own initialisations and mode.
struct ComState {
  int count = 0;
  std::uint32_t mode = 0;
};
thread_local ComState com_state;
}  // namespace

std::int32_t CoInitializeEx(void* reserved, std::uint32_t coinit) {
  auto v = emulation::current_desktop()->enter("Com", "CoInitializeEx", "");
  // Only a Fail verdict is acted on here; other verdicts fall through to the normal behaviour.
  if (v.outcome == Verdict::Outcome::Fail) return v.error.hresult;
  if (reserved != nullptr) return E_INVALIDARG;
  // A nested call with the same mode counts up and returns S_FALSE. A different mode is refused
  // without changing the count. Example: mode A, then A, then B gives S_OK, then S_FALSE (count
  // 2), then RPC_E_CHANGED_MODE (count still 2).
  if (com_state.count > 0) {
    if (com_state.mode != coinit) return RPC_E_CHANGED_MODE;
    ++com_state.count;
    return S_FALSE;
  }
  com_state.count = 1;
  com_state.mode = coinit;
  return S_OK;
}

void CoUninitialize() {
  (void)emulation::current_desktop()->enter("Com", "CoUninitialize", "");
  // The count never drops below zero, so extra uninitialise calls do nothing.
  if (com_state.count > 0) --com_state.count;
}

}  // namespace pordavix::platform::winrt

namespace pordavix::platform::emulation {
// Reads the calling thread's counter, which is how each touch records whether COM was initialised
// on the thread that made it.
bool com_initialised_here() { return winrt::com_state.count > 0; }
}  // namespace pordavix::platform::emulation

namespace pordavix::platform::winrt {

namespace {

PlatformError disconnected() { return hresult_error(RPC_E_DISCONNECTED_HR); }

// Runs an emulated call: the fault rules first, then the body. An "empty" rule yields the
// type's empty value (a null object, 0, false, an empty text).
template <class T, class F>
PlatformResult<T> emulate(const ObjectRef& ref, std::string_view call, F&& body) {
  // Fault rules match on the object's kind, the call name and the session's app id.
  Verdict v = ref.desktop->enter(ref.kind, call, ref.target);
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  // An Empty verdict skips the body entirely. A shared_ptr result becomes null, numbers 0, bools
  // false, texts empty, and a void call simply succeeds.
  if (v.outcome == Verdict::Outcome::Empty) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return T{};
  }
  return body();
}

// A copy of a live session's state for the value objects; "now" fills an absent update time.
std::shared_ptr<const SessionState> snapshot_locked(MediaDesktop& d, const SessionState& s) {
  auto copy = std::make_shared<SessionState>(s);
  // Caller holds d.mutex. An absent update time is filled with the clock's now at snapshot time,
  // so every snapshot carries a LastUpdatedTime.
  if (!copy->last_updated_ticks) copy->last_updated_ticks = filetime_of_unix_ms(d.clock->unix_ms());
  return copy;
}

template <class O>
std::shared_ptr<O> make_object(const ObjectRef& parent, std::string kind, std::shared_ptr<const SessionState> values) {
  // The child inherits the parent's session key and app-id target, so a rule narrowed to one
  // session also reaches the objects made from it.
  auto ref = parent.desktop->make_ref(std::move(kind), parent.session_key, parent.target, std::move(values));
  return std::make_shared<O>(std::move(ref));
}

PlatformResult<EventToken> subscribe(const ObjectRef& ref, std::string_view call, EventKind kind,
                                     std::uint64_t session_key, EventHandler handler) {
  return emulate<EventToken>(ref, call, [&]() -> PlatformResult<EventToken> {
    auto& d = *ref.desktop;
    std::vector<EventHandler> announce;
    EventToken token;
    {
      std::lock_guard lock(d.mutex);
      // Key 0 is the manager's events and needs no session. A session key must still exist, or the
      // subscription fails as disconnected.
      if (session_key != 0 && !d.find_session_locked(session_key)) return std::unexpected(disconnected());
      // Tokens start at 1 and only grow, so a removed token is never handed out again.
      token = EventToken{d.next_token++};
      d.subscriptions.emplace(token.value, emulation::Subscription{kind, session_key, std::move(handler)});
      // A player that appeared with its media set raises its media-properties change once its
      // session can be followed, as a player's first metadata update reaches Windows after the
      // session it belongs to.
      if (kind == EventKind::MediaPropertiesChanged && d.unannounced_media.erase(session_key) != 0)
        d.fire_locked(kind, session_key, announce);
    }
    // Empty unless this was the session's first MediaPropertiesChanged subscription. The new
    // handler is already subscribed when the event is collected, so it receives the announcement
    // too.
    d.deliver(std::move(announce));
    return token;
  });
}

PlatformResult<void> unsubscribe(const ObjectRef& ref, std::string_view call, EventToken token) {
  return emulate<void>(ref, call, [&]() -> PlatformResult<void> {
    // Removing an unknown or already removed token still succeeds.
    EventHandler dropped;  // released outside the lock
    auto& d = *ref.desktop;
    std::lock_guard lock(d.mutex);
    auto it = d.subscriptions.find(token.value);
    if (it != d.subscriptions.end()) {
      dropped = std::move(it->second.handler);
      d.subscriptions.erase(it);
    }
    return {};
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IReference

template <class T>
PlatformResult<T> IReference<T>::Value() const {
  // The value is fixed when the reference is made and does not follow the session.
  return emulate<T>(*ref_, "Value", [&]() -> PlatformResult<T> { return value_; });
}
template class IReference<bool>;
template class IReference<std::int32_t>;

// ---------------------------------------------------------------------------------------------
// Buffer, DataReader, streams

namespace {
// 256 << 20 is 268,435,456 bytes, the largest capacity Create accepts.
constexpr std::uint32_t max_buffer_capacity = 256u << 20;
}

PlatformResult<std::shared_ptr<Buffer>> Buffer::Create(std::uint32_t capacity) {
  auto desktop = emulation::current_desktop();
  // The ref is made before the fault check so that rules on "Buffer.Create" apply. It counts as a
  // live object until the call returns, and longer only if the buffer keeps it.
  auto ref = desktop->make_ref("Buffer", 0, "");
  return emulate<std::shared_ptr<Buffer>>(*ref, "Create", [&]() -> PlatformResult<std::shared_ptr<Buffer>> {
    if (capacity > max_buffer_capacity) return std::unexpected(hresult_error(E_OUTOFMEMORY));
    return std::make_shared<Buffer>(ref, capacity);
  });
}

Buffer::Buffer(std::shared_ptr<const ObjectRef> ref, std::uint32_t capacity) : Object(std::move(ref)), capacity_(capacity) {}

PlatformResult<std::uint32_t> Buffer::Capacity() const {
  return emulate<std::uint32_t>(*ref_, "Capacity", [&]() -> PlatformResult<std::uint32_t> { return capacity_; });
}

PlatformResult<std::uint32_t> Buffer::Length() const {
  return emulate<std::uint32_t>(*ref_, "Length", [&]() -> PlatformResult<std::uint32_t> {
    return static_cast<std::uint32_t>(data_.size());
  });
}

PlatformResult<std::shared_ptr<DataReader>> DataReader::FromBuffer(const std::shared_ptr<Buffer>& buffer) {
  auto desktop = emulation::current_desktop();
  auto ref = desktop->make_ref("DataReader", 0, "");
  return emulate<std::shared_ptr<DataReader>>(*ref, "FromBuffer", [&]() -> PlatformResult<std::shared_ptr<DataReader>> {
    if (!buffer) return std::unexpected(hresult_error(E_INVALIDARG));
    // The reader receives its own copy of the buffer's bytes, so later reads into the buffer do
    // not change it.
    return std::make_shared<DataReader>(ref, buffer->data_);
  });
}

DataReader::DataReader(std::shared_ptr<const ObjectRef> ref, std::vector<std::uint8_t> data)
    : Object(std::move(ref)), data_(std::move(data)) {}

PlatformResult<std::uint32_t> DataReader::UnconsumedBufferLength() const {
  return emulate<std::uint32_t>(*ref_, "UnconsumedBufferLength", [&]() -> PlatformResult<std::uint32_t> {
    // consumed_ never passes the size, because ReadBytes refuses to read past the end.
    return static_cast<std::uint32_t>(data_.size() - consumed_);
  });
}

PlatformResult<void> DataReader::ReadBytes(std::span<std::uint8_t> out) {
  return emulate<void>(*ref_, "ReadBytes", [&]() -> PlatformResult<void> {
    // An over-long read fails with E_BOUNDS and consumes nothing. Example: with 10 bytes and 4
    // consumed, asking for 7 fails because only 6 remain.
    if (out.size() > data_.size() - consumed_) return std::unexpected(hresult_error(E_BOUNDS));
    if (!out.empty()) std::memcpy(out.data(), data_.data() + consumed_, out.size());
    consumed_ += out.size();
    return {};
  });
}

PlatformResult<hstring> IRandomAccessStreamWithContentType::ContentType() const {
  return emulate<hstring>(*ref_, "ContentType", [&]() -> PlatformResult<hstring> {
    // Without a thumbnail the content type is an empty text rather than an error.
    return ref_->values->thumbnail ? ref_->values->thumbnail->content_type : hstring{};
  });
}

PlatformResult<std::uint64_t> IRandomAccessStreamWithContentType::Size() const {
  return emulate<std::uint64_t>(*ref_, "Size", [&]() -> PlatformResult<std::uint64_t> {
    const auto& t = ref_->values->thumbnail;
    if (!t) return 0;
    // Size can differ from the bytes actually readable. With reported_size 5000 and 3000 bytes,
    // Size says 5000 but reads yield at most 3000.
    return t->reported_size.value_or(t->bytes.size());
  });
}

PlatformResult<std::shared_ptr<Buffer>> IRandomAccessStreamWithContentType::ReadAsync(
    const std::shared_ptr<Buffer>& buffer, std::uint32_t count, InputStreamOptions /*options*/) {
  return emulate<std::shared_ptr<Buffer>>(*ref_, "ReadAsync", [&]() -> PlatformResult<std::shared_ptr<Buffer>> {
    if (!buffer) return std::unexpected(hresult_error(E_INVALIDARG));
    const auto& t = ref_->values->thumbnail;
    std::size_t available = t ? t->bytes.size() : 0;
    // Example: a 3000-byte thumbnail, count 4096 and capacity 1024 give n = 1024. Every read
    // copies from the start of the thumbnail, since no read position is kept.
    std::size_t n = std::min<std::size_t>({available, count, buffer->capacity_});
    // The buffer's earlier contents are replaced, so its Length reports n afterwards.
    buffer->data_.clear();
    if (n > 0) buffer->data_.assign(t->bytes.begin(), t->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return buffer;
  });
}

PlatformResult<std::shared_ptr<IRandomAccessStreamWithContentType>> IRandomAccessStreamReference::OpenReadAsync()
    const {
  return emulate<std::shared_ptr<IRandomAccessStreamWithContentType>>(
      *ref_, "OpenReadAsync", [&]() -> PlatformResult<std::shared_ptr<IRandomAccessStreamWithContentType>> {
        // The stream shares the reference's snapshot rather than reading the live session.
        return make_object<IRandomAccessStreamWithContentType>(*ref_, "Stream", ref_->values);
      });
}

// ---------------------------------------------------------------------------------------------
// Media properties, playback info, controls, timeline

#define PDX_VALUE_GETTER(CLASS, TYPE, NAME, EXPR)                                                \
  PlatformResult<TYPE> CLASS::NAME() const {                                                     \
    return emulate<TYPE>(*ref_, #NAME, [&]() -> PlatformResult<TYPE> { return (EXPR); });      \
  }

// Through the macro, each getter's fault-rule call name is its member name, and its value comes
// from the object's snapshot.
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionMediaProperties, hstring, Title, ref_->values->title)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionMediaProperties, hstring, Artist, ref_->values->artist)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionMediaProperties, hstring, AlbumTitle,
                 ref_->values->album_title)

PlatformResult<std::shared_ptr<IRandomAccessStreamReference>>
GlobalSystemMediaTransportControlsSessionMediaProperties::Thumbnail() const {
  return emulate<std::shared_ptr<IRandomAccessStreamReference>>(
      *ref_, "Thumbnail", [&]() -> PlatformResult<std::shared_ptr<IRandomAccessStreamReference>> {
        // No thumbnail gives a null reference, not an error.
        if (!ref_->values->thumbnail) return nullptr;
        return make_object<IRandomAccessStreamReference>(*ref_, "StreamReference", ref_->values);
      });
}

PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionPlaybackControls, bool, IsPlayEnabled,
                 ref_->values->controls.play)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionPlaybackControls, bool, IsPauseEnabled,
                 ref_->values->controls.pause)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionPlaybackControls, bool, IsStopEnabled,
                 ref_->values->controls.stop)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionPlaybackControls, bool, IsNextEnabled,
                 ref_->values->controls.next)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionPlaybackControls, bool, IsPreviousEnabled,
                 ref_->values->controls.previous)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionPlaybackControls, bool, IsPlaybackPositionEnabled,
                 ref_->values->controls.position)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionPlaybackControls, bool, IsShuffleEnabled,
                 ref_->values->controls.shuffle)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionPlaybackControls, bool, IsRepeatEnabled,
                 ref_->values->controls.repeat)

PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionPlaybackInfo, std::int32_t, PlaybackStatus,
                 ref_->values->playback_status)

PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionPlaybackControls>>
GlobalSystemMediaTransportControlsSessionPlaybackInfo::Controls() const {
  using R = std::shared_ptr<GlobalSystemMediaTransportControlsSessionPlaybackControls>;
  return emulate<R>(*ref_, "Controls", [&]() -> PlatformResult<R> {
    return make_object<GlobalSystemMediaTransportControlsSessionPlaybackControls>(*ref_, "Controls", ref_->values);
  });
}

PlatformResult<std::shared_ptr<IReference<bool>>> GlobalSystemMediaTransportControlsSessionPlaybackInfo::IsShuffleActive()
    const {
  using R = std::shared_ptr<IReference<bool>>;
  return emulate<R>(*ref_, "IsShuffleActive", [&]() -> PlatformResult<R> {
    // An absent value gives a null reference.
    if (!ref_->values->shuffle_active) return nullptr;
    // The IReference gets its own ref of kind "IsShuffleActive", so rules on its Value call use
    // that kind. It carries no snapshot, only the copied value.
    auto ref = ref_->desktop->make_ref("IsShuffleActive", ref_->session_key, ref_->target);
    return std::make_shared<IReference<bool>>(std::move(ref), *ref_->values->shuffle_active);
  });
}

PlatformResult<std::shared_ptr<IReference<std::int32_t>>>
GlobalSystemMediaTransportControlsSessionPlaybackInfo::AutoRepeatMode() const {
  using R = std::shared_ptr<IReference<std::int32_t>>;
  return emulate<R>(*ref_, "AutoRepeatMode", [&]() -> PlatformResult<R> {
    if (!ref_->values->auto_repeat_mode) return nullptr;
    auto ref = ref_->desktop->make_ref("AutoRepeatMode", ref_->session_key, ref_->target);
    return std::make_shared<IReference<std::int32_t>>(std::move(ref), *ref_->values->auto_repeat_mode);
  });
}

// The getters report snapshot values. LastUpdatedTime's fallback of 0 applies only to values that
// were never filled by a snapshot.
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionTimelineProperties, std::int64_t, StartTime,
                 ref_->values->start_ticks)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionTimelineProperties, std::int64_t, EndTime,
                 ref_->values->end_ticks)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionTimelineProperties, std::int64_t, Position,
                 ref_->values->position_ticks)
PDX_VALUE_GETTER(GlobalSystemMediaTransportControlsSessionTimelineProperties, std::int64_t, LastUpdatedTime,
                 ref_->values->last_updated_ticks.value_or(0))

#undef PDX_VALUE_GETTER

// ---------------------------------------------------------------------------------------------
// Session

PlatformResult<hstring> GlobalSystemMediaTransportControlsSession::SourceAppUserModelId() const {
  // Answered from the session object's snapshot, so it keeps working after the session is removed,
  // while the value and transport calls report disconnection.
  return emulate<hstring>(*ref_, "SourceAppUserModelId",
                          [&]() -> PlatformResult<hstring> { return ref_->values->app_id; });
}

namespace {

// A value object made from the session's current state; RPC_E_DISCONNECTED once it is gone.
template <class O>
PlatformResult<std::shared_ptr<O>> session_value_object(const ObjectRef& ref, std::string_view call, std::string kind,
                                                        bool timeline) {
  return emulate<std::shared_ptr<O>>(ref, call, [&]() -> PlatformResult<std::shared_ptr<O>> {
    std::shared_ptr<const SessionState> values;
    {
      auto& d = *ref.desktop;
      std::lock_guard lock(d.mutex);
      auto* s = d.find_session_locked(ref.session_key);
      if (!s) return std::unexpected(disconnected());
      // A session without a timeline gives a null object, not an error.
      if (timeline && !s->has_timeline) return nullptr;
      values = snapshot_locked(d, *s);
    }
    // The object is made after the lock is released.
    return make_object<O>(ref, std::move(kind), std::move(values));
  });
}

enum class Transport : std::uint8_t { Play, Pause, Stop, Toggle, Next, Previous, Position, Shuffle, Repeat };

// Caller holds d.mutex. With an empty playlist nothing changes and no event is collected.
// Otherwise the track wraps around: with 3 tracks, forward from 2 goes to 0 and back from 0 goes
// to 2. The new track's texts, thumbnail and length replace the session's, and the position
// restarts at 0.
void switch_track_locked(MediaDesktop& d, SessionState& s, bool forward, std::vector<EventHandler>& events) {
  if (s.playlist.empty()) return;
  if (forward)
    s.track = (s.track + 1) % s.playlist.size();
  else
    s.track = s.track == 0 ? s.playlist.size() - 1 : s.track - 1;
  const auto& t = s.playlist[s.track];
  s.title = t.title;
  s.artist = t.artist;
  s.album_title = t.album_title;
  s.thumbnail = t.thumbnail;
  s.end_ticks = t.end_ticks;
  s.position_ticks = 0;
  s.last_updated_ticks = filetime_of_unix_ms(d.clock->unix_ms());
  d.fire_locked(EventKind::MediaPropertiesChanged, s.key, events);
  d.fire_locked(EventKind::TimelinePropertiesChanged, s.key, events);
}

// Not built on emulate: an Empty verdict must answer false, and the body needs the live session
// under the lock.
PlatformResult<bool> transport(const ObjectRef& ref, std::string_view call, Transport op, std::int64_t argument) {
  Verdict v = ref.desktop->enter(ref.kind, call, ref.target);
  if (v.outcome == Verdict::Outcome::Fail) return std::unexpected(v.error);
  // Empty and Fail verdicts leave no transport log entry.
  if (v.outcome == Verdict::Outcome::Empty) return false;
  std::vector<EventHandler> events;
  bool accepted = false;
  {
    auto& d = *ref.desktop;
    std::lock_guard lock(d.mutex);
    auto* s = d.find_session_locked(ref.session_key);
    // A removed session fails as disconnected, also without a log entry.
    if (!s) return std::unexpected(disconnected());
    const auto& c = s->controls;
    bool enabled = false;
    switch (op) {
      case Transport::Play: enabled = c.play; break;
      case Transport::Pause: enabled = c.pause; break;
      case Transport::Stop: enabled = c.stop; break;
      // Toggle counts as enabled when either play or pause is.
      case Transport::Toggle: enabled = c.play || c.pause; break;
      case Transport::Next: enabled = c.next; break;
      case Transport::Previous: enabled = c.previous; break;
      case Transport::Position: enabled = c.position; break;
      case Transport::Shuffle: enabled = c.shuffle; break;
      case Transport::Repeat: enabled = c.repeat; break;
    }
    accepted = s->accepts_commands && enabled;
    // Every call that reaches the session is logged, accepted or not. seq is the running total, so
    // it keeps counting past entries the log drops.
    d.transport_log.push_back({s->app_id, std::string(call), argument, accepted, std::chrono::steady_clock::now(),
                               ++d.transport_calls_total});
    // One entry is added per call, so dropping one keeps the log at kCallLogLimit.
    if (d.transport_log.size() > MediaDesktop::kCallLogLimit) d.transport_log.pop_front();
    // With effects off, an accepted request is logged and answered true but changes nothing and
    // raises no event.
    if (accepted && d.transport_effects) {
      auto now = filetime_of_unix_ms(d.clock->unix_ms());
      switch (op) {
        case Transport::Play: s->playback_status = 4; break;
        case Transport::Pause: s->playback_status = 5; break;
        case Transport::Stop: s->playback_status = 3; break;
        // Playing (4) becomes Paused (5); any other status, such as Stopped (3), becomes Playing.
        case Transport::Toggle: s->playback_status = s->playback_status == 4 ? 5 : 4; break;
        case Transport::Next: switch_track_locked(d, *s, true, events); break;
        case Transport::Previous: switch_track_locked(d, *s, false, events); break;
        case Transport::Position:
          // A negative position is clamped to 0; the position is not compared with end_ticks.
          s->position_ticks = std::max<std::int64_t>(argument, 0);
          s->last_updated_ticks = now;
          break;
        case Transport::Shuffle: s->shuffle_active = argument != 0; break;
        // The mode is stored exactly as passed.
        case Transport::Repeat: s->auto_repeat_mode = static_cast<std::int32_t>(argument); break;
      }
      // Next and Previous also raise PlaybackInfoChanged, after the two events switch_track_locked
      // collected. With an empty playlist they raise only PlaybackInfoChanged.
      if (op == Transport::Position)
        d.fire_locked(EventKind::TimelinePropertiesChanged, s->key, events);
      else
        d.fire_locked(EventKind::PlaybackInfoChanged, s->key, events);
    }
  }
  // Handlers are queued after the lock is released, in the order they were collected.
  ref.desktop->deliver(std::move(events));
  return accepted;
}

}  // namespace

PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionMediaProperties>>
GlobalSystemMediaTransportControlsSession::TryGetMediaPropertiesAsync() const {
  return session_value_object<GlobalSystemMediaTransportControlsSessionMediaProperties>(
      *ref_, "TryGetMediaPropertiesAsync", "MediaProperties", false);
}

PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionPlaybackInfo>>
GlobalSystemMediaTransportControlsSession::GetPlaybackInfo() const {
  return session_value_object<GlobalSystemMediaTransportControlsSessionPlaybackInfo>(*ref_, "GetPlaybackInfo",
                                                                                     "PlaybackInfo", false);
}

PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionTimelineProperties>>
GlobalSystemMediaTransportControlsSession::GetTimelineProperties() const {
  return session_value_object<GlobalSystemMediaTransportControlsSessionTimelineProperties>(
      *ref_, "GetTimelineProperties", "Timeline", true);
}

PlatformResult<bool> GlobalSystemMediaTransportControlsSession::TryPlayAsync() const {
  return transport(*ref_, "TryPlayAsync", Transport::Play, 0);
}
PlatformResult<bool> GlobalSystemMediaTransportControlsSession::TryPauseAsync() const {
  return transport(*ref_, "TryPauseAsync", Transport::Pause, 0);
}
PlatformResult<bool> GlobalSystemMediaTransportControlsSession::TryStopAsync() const {
  return transport(*ref_, "TryStopAsync", Transport::Stop, 0);
}
PlatformResult<bool> GlobalSystemMediaTransportControlsSession::TryTogglePlayPauseAsync() const {
  return transport(*ref_, "TryTogglePlayPauseAsync", Transport::Toggle, 0);
}
PlatformResult<bool> GlobalSystemMediaTransportControlsSession::TrySkipNextAsync() const {
  return transport(*ref_, "TrySkipNextAsync", Transport::Next, 0);
}
PlatformResult<bool> GlobalSystemMediaTransportControlsSession::TrySkipPreviousAsync() const {
  return transport(*ref_, "TrySkipPreviousAsync", Transport::Previous, 0);
}
PlatformResult<bool> GlobalSystemMediaTransportControlsSession::TryChangePlaybackPositionAsync(
    std::int64_t position_ticks) const {
  // The argument is in ticks and is recorded in the transport log.
  return transport(*ref_, "TryChangePlaybackPositionAsync", Transport::Position, position_ticks);
}
PlatformResult<bool> GlobalSystemMediaTransportControlsSession::TryChangeShuffleActiveAsync(bool active) const {
  // The log records the bool as 1 or 0.
  return transport(*ref_, "TryChangeShuffleActiveAsync", Transport::Shuffle, active ? 1 : 0);
}
PlatformResult<bool> GlobalSystemMediaTransportControlsSession::TryChangeAutoRepeatModeAsync(std::int32_t mode) const {
  return transport(*ref_, "TryChangeAutoRepeatModeAsync", Transport::Repeat, mode);
}

PlatformResult<EventToken> GlobalSystemMediaTransportControlsSession::PlaybackInfoChanged(EventHandler handler) const {
  // Bound to this session's key, so it fails as disconnected once the session is gone.
  return subscribe(*ref_, "add_PlaybackInfoChanged", EventKind::PlaybackInfoChanged, ref_->session_key,
                   std::move(handler));
}
PlatformResult<void> GlobalSystemMediaTransportControlsSession::PlaybackInfoChanged(EventToken token) const {
  return unsubscribe(*ref_, "remove_PlaybackInfoChanged", token);
}
PlatformResult<EventToken> GlobalSystemMediaTransportControlsSession::TimelinePropertiesChanged(
    EventHandler handler) const {
  return subscribe(*ref_, "add_TimelinePropertiesChanged", EventKind::TimelinePropertiesChanged, ref_->session_key,
                   std::move(handler));
}
PlatformResult<void> GlobalSystemMediaTransportControlsSession::TimelinePropertiesChanged(EventToken token) const {
  return unsubscribe(*ref_, "remove_TimelinePropertiesChanged", token);
}
PlatformResult<EventToken> GlobalSystemMediaTransportControlsSession::MediaPropertiesChanged(
    EventHandler handler) const {
  // The first subscription to a session that is still in unannounced_media also queues that
  // session's announcement.
  return subscribe(*ref_, "add_MediaPropertiesChanged", EventKind::MediaPropertiesChanged, ref_->session_key,
                   std::move(handler));
}
PlatformResult<void> GlobalSystemMediaTransportControlsSession::MediaPropertiesChanged(EventToken token) const {
  return unsubscribe(*ref_, "remove_MediaPropertiesChanged", token);
}

// Two Session objects from separate calls, such as GetSessions and GetCurrentSession, match when
// they share a desktop and key. Objects of any other kind match only when they share one ref.
bool same_object(const Object& a, const Object& b) {
  if (a.ref_ == b.ref_) return true;
  const auto& x = *a.ref_;
  const auto& y = *b.ref_;
  return x.kind == "Session" && y.kind == "Session" && x.desktop == y.desktop && x.session_key == y.session_key;
}

// ---------------------------------------------------------------------------------------------
// Session list and manager

GlobalSystemMediaTransportControlsSessionList::GlobalSystemMediaTransportControlsSessionList(
    std::shared_ptr<const ObjectRef> ref, std::vector<std::shared_ptr<const SessionState>> sessions)
    : Object(std::move(ref)), sessions_(std::move(sessions)) {}

PlatformResult<std::uint32_t> GlobalSystemMediaTransportControlsSessionList::Size() const {
  return emulate<std::uint32_t>(*ref_, "Size", [&]() -> PlatformResult<std::uint32_t> {
    // The count is fixed when GetSessions made the list.
    return static_cast<std::uint32_t>(sessions_.size());
  });
}

namespace {
std::shared_ptr<GlobalSystemMediaTransportControlsSession> session_object(MediaDesktop& d,
                                                                          std::shared_ptr<const SessionState> s) {
  // The key and app id are read before s is moved into the ref.
  auto key = s->key;
  auto target = emulation::utf8(s->app_id);
  auto ref = d.make_ref("Session", key, std::move(target), std::move(s));
  return std::make_shared<GlobalSystemMediaTransportControlsSession>(std::move(ref));
}
}  // namespace

PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSession>>
GlobalSystemMediaTransportControlsSessionList::GetAt(std::uint32_t index) const {
  using R = std::shared_ptr<GlobalSystemMediaTransportControlsSession>;
  return emulate<R>(*ref_, "GetAt", [&]() -> PlatformResult<R> {
    // An index at or past the end fails with E_BOUNDS.
    if (index >= sessions_.size()) return std::unexpected(hresult_error(E_BOUNDS));
    return session_object(*ref_->desktop, sessions_[index]);
  });
}

PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionList>>
GlobalSystemMediaTransportControlsSessionManager::GetSessions() const {
  using R = std::shared_ptr<GlobalSystemMediaTransportControlsSessionList>;
  return emulate<R>(*ref_, "GetSessions", [&]() -> PlatformResult<R> {
    std::vector<std::shared_ptr<const SessionState>> list;
    {
      auto& d = *ref_->desktop;
      std::lock_guard lock(d.mutex);
      // Each session is snapshotted in enumeration order, so the list does not change afterwards.
      for (const auto& s : d.sessions) list.push_back(snapshot_locked(d, s));
    }
    // The list's ref carries neither a session key nor an app-id target.
    auto ref = ref_->desktop->make_ref("SessionList", 0, "");
    return std::make_shared<GlobalSystemMediaTransportControlsSessionList>(std::move(ref), std::move(list));
  });
}

PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSession>>
GlobalSystemMediaTransportControlsSessionManager::GetCurrentSession() const {
  using R = std::shared_ptr<GlobalSystemMediaTransportControlsSession>;
  return emulate<R>(*ref_, "GetCurrentSession", [&]() -> PlatformResult<R> {
    std::shared_ptr<const SessionState> current;
    {
      auto& d = *ref_->desktop;
      std::lock_guard lock(d.mutex);
      // A current key whose session has been removed gives null, the same as no current session.
      if (d.current_session)
        if (auto* s = d.find_session_locked(*d.current_session)) current = snapshot_locked(d, *s);
    }
    if (!current) return nullptr;
    return session_object(*ref_->desktop, std::move(current));
  });
}

PlatformResult<EventToken> GlobalSystemMediaTransportControlsSessionManager::SessionsChanged(EventHandler handler) const {
  // Manager events use key 0, so the session existence check is skipped.
  return subscribe(*ref_, "add_SessionsChanged", EventKind::SessionsChanged, 0, std::move(handler));
}
PlatformResult<void> GlobalSystemMediaTransportControlsSessionManager::SessionsChanged(EventToken token) const {
  return unsubscribe(*ref_, "remove_SessionsChanged", token);
}
PlatformResult<EventToken> GlobalSystemMediaTransportControlsSessionManager::CurrentSessionChanged(
    EventHandler handler) const {
  return subscribe(*ref_, "add_CurrentSessionChanged", EventKind::CurrentSessionChanged, 0, std::move(handler));
}
PlatformResult<void> GlobalSystemMediaTransportControlsSessionManager::CurrentSessionChanged(EventToken token) const {
  return unsubscribe(*ref_, "remove_CurrentSessionChanged", token);
}

PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionManager>>
GlobalSystemMediaTransportControlsSessionManagerStatics::RequestAsync() const {
  using R = std::shared_ptr<GlobalSystemMediaTransportControlsSessionManager>;
  return emulate<R>(*ref_, "RequestAsync", [&]() -> PlatformResult<R> {
    // The manager's ref carries neither a session key nor an app-id target.
    return std::make_shared<GlobalSystemMediaTransportControlsSessionManager>(
        ref_->desktop->make_ref("Manager", 0, ""));
  });
}

PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionManagerStatics>> GetActivationFactory(
    std::u16string_view runtime_class) {
  using R = std::shared_ptr<GlobalSystemMediaTransportControlsSessionManagerStatics>;
  auto desktop = emulation::current_desktop();
  // The ref captures the desktop installed at this moment, so objects made from it keep using that
  // desktop after a fresh one is installed.
  auto ref = desktop->make_ref("Factory", 0, "");
  return emulate<R>(*ref, "GetActivationFactory", [&]() -> PlatformResult<R> {
    // Fault rules run first. Any other class name fails with REGDB_E_CLASSNOTREG.
    if (runtime_class != SESSION_MANAGER_CLASS) return std::unexpected(hresult_error(REGDB_E_CLASSNOTREG));
    return std::make_shared<GlobalSystemMediaTransportControlsSessionManagerStatics>(ref);
  });
}

}  // namespace pordavix::platform::winrt
