#pragma once
// The Windows media transport-control sessions as the media layer uses them: the session
// manager, its sessions, their media properties, playback info with controls, timeline and
// thumbnail, the transport operations, and the change events, plus the stream, buffer and data
// reader that a thumbnail is read through, and COM initialisation.
//
// Shaped like the Windows Runtime API: objects are reference counted (shared_ptr); a call that
// Windows makes asynchronous is a blocking call here that returns its result; texts are raw
// UTF-16 (possibly ill-formed); a call can fail with a PlatformError or succeed with an empty
// result (a null object). Event handlers are called on a platform thread, never on the caller's.
//
// Behind these classes runs the process's media emulation (platform/media/media_driver.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform::emulation {
class MediaDesktop;
struct ObjectRef;
struct SessionState;
}  // namespace pordavix::platform::emulation

namespace pordavix::platform::winrt {

using hstring = std::u16string;

// HRESULTs the media calls report.
inline constexpr std::int32_t S_OK = 0;
inline constexpr std::int32_t S_FALSE = 1;
inline constexpr std::int32_t RPC_E_CHANGED_MODE = static_cast<std::int32_t>(0x80010106u);
inline constexpr std::int32_t E_OUTOFMEMORY = static_cast<std::int32_t>(0x8007000Eu);
inline constexpr std::int32_t E_INVALIDARG = static_cast<std::int32_t>(0x80070057u);
inline constexpr std::int32_t E_BOUNDS = static_cast<std::int32_t>(0x8000000Bu);
inline constexpr std::int32_t REGDB_E_CLASSNOTREG = static_cast<std::int32_t>(0x80040154u);
inline constexpr std::int32_t CO_E_NOTINITIALIZED = static_cast<std::int32_t>(0x800401F0u);

using platform::hresult_error;

// COM on the calling thread (COINIT_MULTITHREADED is 0). S_OK, S_FALSE when already
// initialised (both to be balanced by CoUninitialize), or a failure such as RPC_E_CHANGED_MODE.
inline constexpr std::uint32_t COINIT_MULTITHREADED = 0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 2;
[[nodiscard]] std::int32_t CoInitializeEx(void* reserved, std::uint32_t coinit);
void CoUninitialize();

struct EventToken {
  std::int64_t value = 0;
  bool operator==(const EventToken&) const = default;
};
// The sender and arguments Windows passes are not modelled: nothing in the system reads them.
using EventHandler = std::function<void()>;

// Windows' enumerations, as raw values (a session may report values outside the named ones).
enum class PlaybackStatusValue : std::int32_t { Closed = 0, Opened = 1, Changing = 2, Stopped = 3, Playing = 4, Paused = 5 };
enum class AutoRepeatModeValue : std::int32_t { None = 0, Track = 1, List = 2 };
enum class InputStreamOptions : std::uint32_t { None = 0, Partial = 1, ReadAhead = 2 };

// Base of every emulated object: what it is and which desktop answers for it.
class Object {
 public:
  explicit Object(std::shared_ptr<const emulation::ObjectRef> ref) : ref_(std::move(ref)) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

 protected:
  friend bool same_object(const Object& a, const Object& b);
  std::shared_ptr<const emulation::ObjectRef> ref_;
};

// COM identity, as comparing two references' IUnknown pointers tells it: whether both refer to
// one Windows object. A session that Windows lists stays one object for its whole life, however
// often it is fetched; a session that closes and one that opens later are two objects, also when
// they share an application id. Every other object is itself only.
[[nodiscard]] bool same_object(const Object& a, const Object& b);

// IReference<T>: a boxed optional value.
template <class T>
class IReference final : public Object {
 public:
  IReference(std::shared_ptr<const emulation::ObjectRef> ref, T value) : Object(std::move(ref)), value_(value) {}
  [[nodiscard]] PlatformResult<T> Value() const;

 private:
  T value_;
};
extern template class IReference<bool>;
extern template class IReference<std::int32_t>;

// Windows.Storage.Streams.Buffer
class Buffer final : public Object {
 public:
  // Fails with E_OUTOFMEMORY when the capacity cannot be had.
  [[nodiscard]] static PlatformResult<std::shared_ptr<Buffer>> Create(std::uint32_t capacity);
  Buffer(std::shared_ptr<const emulation::ObjectRef> ref, std::uint32_t capacity);
  [[nodiscard]] PlatformResult<std::uint32_t> Capacity() const;
  [[nodiscard]] PlatformResult<std::uint32_t> Length() const;

 private:
  friend class IRandomAccessStreamWithContentType;
  friend class DataReader;
  std::uint32_t capacity_;
  std::vector<std::uint8_t> data_;  // the bytes written so far (Length)
};

// Windows.Storage.Streams.DataReader over a buffer.
class DataReader final : public Object {
 public:
  [[nodiscard]] static PlatformResult<std::shared_ptr<DataReader>> FromBuffer(const std::shared_ptr<Buffer>& buffer);
  DataReader(std::shared_ptr<const emulation::ObjectRef> ref, std::vector<std::uint8_t> data);
  [[nodiscard]] PlatformResult<std::uint32_t> UnconsumedBufferLength() const;
  // Fills `out` completely; fails when fewer bytes are left.
  [[nodiscard]] PlatformResult<void> ReadBytes(std::span<std::uint8_t> out);

 private:
  std::vector<std::uint8_t> data_;
  std::size_t consumed_ = 0;
};

// IRandomAccessStreamWithContentType
class IRandomAccessStreamWithContentType final : public Object {
 public:
  using Object::Object;
  [[nodiscard]] PlatformResult<hstring> ContentType() const;
  [[nodiscard]] PlatformResult<std::uint64_t> Size() const;
  // Reads up to `count` bytes into the buffer (at most its capacity) and returns the buffer.
  [[nodiscard]] PlatformResult<std::shared_ptr<Buffer>> ReadAsync(const std::shared_ptr<Buffer>& buffer,
                                                                  std::uint32_t count, InputStreamOptions options);
};

// IRandomAccessStreamReference
class IRandomAccessStreamReference final : public Object {
 public:
  using Object::Object;
  [[nodiscard]] PlatformResult<std::shared_ptr<IRandomAccessStreamWithContentType>> OpenReadAsync() const;
};

class GlobalSystemMediaTransportControlsSessionMediaProperties final : public Object {
 public:
  using Object::Object;
  [[nodiscard]] PlatformResult<hstring> Title() const;
  [[nodiscard]] PlatformResult<hstring> Artist() const;
  [[nodiscard]] PlatformResult<hstring> AlbumTitle() const;
  // Null when the media has no thumbnail.
  [[nodiscard]] PlatformResult<std::shared_ptr<IRandomAccessStreamReference>> Thumbnail() const;
};

class GlobalSystemMediaTransportControlsSessionPlaybackControls final : public Object {
 public:
  using Object::Object;
  [[nodiscard]] PlatformResult<bool> IsPlayEnabled() const;
  [[nodiscard]] PlatformResult<bool> IsPauseEnabled() const;
  [[nodiscard]] PlatformResult<bool> IsStopEnabled() const;
  [[nodiscard]] PlatformResult<bool> IsNextEnabled() const;
  [[nodiscard]] PlatformResult<bool> IsPreviousEnabled() const;
  [[nodiscard]] PlatformResult<bool> IsPlaybackPositionEnabled() const;
  [[nodiscard]] PlatformResult<bool> IsShuffleEnabled() const;
  [[nodiscard]] PlatformResult<bool> IsRepeatEnabled() const;
};

class GlobalSystemMediaTransportControlsSessionPlaybackInfo final : public Object {
 public:
  using Object::Object;
  // The raw value of GlobalSystemMediaTransportControlsSessionPlaybackStatus.
  [[nodiscard]] PlatformResult<std::int32_t> PlaybackStatus() const;
  [[nodiscard]] PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionPlaybackControls>> Controls()
      const;
  // Null when the session does not report it.
  [[nodiscard]] PlatformResult<std::shared_ptr<IReference<bool>>> IsShuffleActive() const;
  // The raw MediaPlaybackAutoRepeatMode; null when the session does not report it.
  [[nodiscard]] PlatformResult<std::shared_ptr<IReference<std::int32_t>>> AutoRepeatMode() const;
};

// Durations (Position, EndTime, StartTime) are 100-ns ticks; LastUpdatedTime is 100-ns ticks
// since 1601-01-01 UTC.
class GlobalSystemMediaTransportControlsSessionTimelineProperties final : public Object {
 public:
  using Object::Object;
  [[nodiscard]] PlatformResult<std::int64_t> StartTime() const;
  [[nodiscard]] PlatformResult<std::int64_t> EndTime() const;
  [[nodiscard]] PlatformResult<std::int64_t> Position() const;
  [[nodiscard]] PlatformResult<std::int64_t> LastUpdatedTime() const;
};

class GlobalSystemMediaTransportControlsSession final : public Object {
 public:
  using Object::Object;
  [[nodiscard]] PlatformResult<hstring> SourceAppUserModelId() const;
  [[nodiscard]] PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionMediaProperties>>
  TryGetMediaPropertiesAsync() const;
  [[nodiscard]] PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionPlaybackInfo>>
  GetPlaybackInfo() const;
  [[nodiscard]] PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionTimelineProperties>>
  GetTimelineProperties() const;

  // Transport requests; each yields whether the player accepted it.
  [[nodiscard]] PlatformResult<bool> TryPlayAsync() const;
  [[nodiscard]] PlatformResult<bool> TryPauseAsync() const;
  [[nodiscard]] PlatformResult<bool> TryStopAsync() const;
  [[nodiscard]] PlatformResult<bool> TryTogglePlayPauseAsync() const;
  [[nodiscard]] PlatformResult<bool> TrySkipNextAsync() const;
  [[nodiscard]] PlatformResult<bool> TrySkipPreviousAsync() const;
  [[nodiscard]] PlatformResult<bool> TryChangePlaybackPositionAsync(std::int64_t position_ticks) const;
  [[nodiscard]] PlatformResult<bool> TryChangeShuffleActiveAsync(bool active) const;
  [[nodiscard]] PlatformResult<bool> TryChangeAutoRepeatModeAsync(std::int32_t mode) const;

  [[nodiscard]] PlatformResult<EventToken> PlaybackInfoChanged(EventHandler handler) const;
  PlatformResult<void> PlaybackInfoChanged(EventToken token) const;
  [[nodiscard]] PlatformResult<EventToken> TimelinePropertiesChanged(EventHandler handler) const;
  PlatformResult<void> TimelinePropertiesChanged(EventToken token) const;
  [[nodiscard]] PlatformResult<EventToken> MediaPropertiesChanged(EventHandler handler) const;
  PlatformResult<void> MediaPropertiesChanged(EventToken token) const;
};

// IVectorView<GlobalSystemMediaTransportControlsSession>: the sessions listed when it was made.
class GlobalSystemMediaTransportControlsSessionList final : public Object {
 public:
  GlobalSystemMediaTransportControlsSessionList(std::shared_ptr<const emulation::ObjectRef> ref,
                                                std::vector<std::shared_ptr<const emulation::SessionState>> sessions);
  [[nodiscard]] PlatformResult<std::uint32_t> Size() const;
  [[nodiscard]] PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSession>> GetAt(
      std::uint32_t index) const;

 private:
  std::vector<std::shared_ptr<const emulation::SessionState>> sessions_;
};

class GlobalSystemMediaTransportControlsSessionManager final : public Object {
 public:
  using Object::Object;
  [[nodiscard]] PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionList>> GetSessions() const;
  // Null when no session is current.
  [[nodiscard]] PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSession>> GetCurrentSession() const;

  [[nodiscard]] PlatformResult<EventToken> SessionsChanged(EventHandler handler) const;
  PlatformResult<void> SessionsChanged(EventToken token) const;
  [[nodiscard]] PlatformResult<EventToken> CurrentSessionChanged(EventHandler handler) const;
  PlatformResult<void> CurrentSessionChanged(EventToken token) const;
};

// The activation factory's static interface of the manager class.
class GlobalSystemMediaTransportControlsSessionManagerStatics final : public Object {
 public:
  using Object::Object;
  [[nodiscard]] PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionManager>> RequestAsync() const;
};

inline constexpr std::u16string_view SESSION_MANAGER_CLASS =
    u"Windows.Media.Control.GlobalSystemMediaTransportControlsSessionManager";

// RoGetActivationFactory for the manager class; REGDB_E_CLASSNOTREG for any other class name.
[[nodiscard]] PlatformResult<std::shared_ptr<GlobalSystemMediaTransportControlsSessionManagerStatics>>
GetActivationFactory(std::u16string_view runtime_class);

}  // namespace pordavix::platform::winrt
