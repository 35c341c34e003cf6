#include "core/volume/windows_volume.hpp"

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/match.hpp"
#include "platform/audio/core_audio.hpp"

namespace pordavix::core {
namespace {

namespace pf = pordavix::platform;

constexpr std::string_view kTarget = "pordavix_core::volume::windows";
constexpr std::string_view kComponent = "windows_volume";

// The thread's answer to start: ready, or the text the start fails with.
using StartReport = base::ReadyReport;

// Carries endpoint notifications into the request channel; Core Audio calls it on its own
// threads, so it does nothing else.
class EndpointVolumeCallback final : public pf::AudioEndpointVolumeCallback {
 public:
  explicit EndpointVolumeCallback(base::Sender<VolumeRequest> sender) : sender_(std::move(sender)) {}
  std::int32_t on_notify(const pf::AudioVolumeNotificationData&) override {
    (void)sender_.send(VolumeRequest::EndpointNotification{});
    return pf::S_OK_HR;
  }

 private:
  base::Sender<VolumeRequest> sender_;
};

// Carries changes of the console role's default render device into the request channel.
class DeviceNotificationClient final : public pf::MMNotificationClient {
 public:
  explicit DeviceNotificationClient(base::Sender<VolumeRequest> sender) : sender_(std::move(sender)) {}
  std::int32_t on_device_state_changed(std::u16string_view, pf::DeviceState) override { return pf::S_OK_HR; }
  std::int32_t on_device_added(std::u16string_view) override { return pf::S_OK_HR; }
  std::int32_t on_device_removed(std::u16string_view) override { return pf::S_OK_HR; }
  std::int32_t on_default_device_changed(pf::DataFlow flow, pf::Role role,
                                         std::optional<std::u16string_view>) override {
    if (flow == pf::DataFlow::Render && role == pf::Role::Console)
      (void)sender_.send(VolumeRequest::DefaultDeviceChanged{});
    return pf::S_OK_HR;
  }
  std::int32_t on_property_value_changed(std::u16string_view, const pf::PropertyKey&) override {
    return pf::S_OK_HR;
  }

 private:
  base::Sender<VolumeRequest> sender_;
};

// The current endpoint's volume control and the callback registered on it; always replaced
// together.
struct Endpoint {
  std::shared_ptr<pf::AudioEndpointVolume> volume;
  std::shared_ptr<EndpointVolumeCallback> callback;
};

pf::PlatformResult<Endpoint> acquire_default_endpoint(pf::MMDeviceEnumerator& enumerator,
                                                      const base::Sender<VolumeRequest>& sender) {
  auto device = enumerator.get_default_audio_endpoint(pf::DataFlow::Render, pf::Role::Console);
  if (!device) return std::unexpected(device.error());
  if (!*device) return std::unexpected(pf::hresult_error(pf::E_POINTER_HR));
  auto volume = (*device)->activate_endpoint_volume(pf::ClsCtx::All);
  device->reset();
  if (!volume) return std::unexpected(volume.error());
  if (!*volume) return std::unexpected(pf::hresult_error(pf::E_POINTER_HR));
  Endpoint endpoint{std::move(*volume), std::make_shared<EndpointVolumeCallback>(sender)};
  if (auto r = endpoint.volume->register_control_change_notify(endpoint.callback); !r)
    return std::unexpected(r.error());
  PDX_LOG(Debug, kTarget, "registered endpoint volume callback", {"component", kComponent});
  return endpoint;
}

pf::PlatformResult<VolumeState> read_state(pf::AudioEndpointVolume& volume) {
  auto level = volume.get_master_volume_level_scalar();
  if (!level) return std::unexpected(level.error());
  auto muted = volume.get_mute();
  if (!muted) return std::unexpected(muted.error());
  return VolumeState{*level, *muted != 0};
}

// Unregisters the endpoint's callback (a failure changes nothing) and releases both objects.
void release_endpoint(Endpoint& endpoint) {
  if (endpoint.volume && endpoint.callback) (void)endpoint.volume->unregister_control_change_notify(endpoint.callback);
  endpoint.callback.reset();
  endpoint.volume.reset();
}

// What the volume thread owns while it runs.
struct VolumeThread {
  base::Receiver<VolumeRequest> requests;
  base::Sender<VolumeRequest> sender;
  base::OneshotSender<StartReport> report;
  std::shared_ptr<CachedVolumeState> cached;
  base::Sender<VolumeState> events;

  std::shared_ptr<pf::MMDeviceEnumerator> enumerator;
  Endpoint endpoint;
  std::shared_ptr<DeviceNotificationClient> notification_client;

  // Writes the state into the cache, then sends it as an event, so a reader that sees the event
  // and then reads the cache gets this state or a later one.
  void publish(VolumeState state) {
    std::lock_guard lock(cached->mutex);
    cached->state = state;
    (void)events.send(state);
  }

  // Replaces the current endpoint with a newly acquired one.
  void adopt(Endpoint fresh) {
    release_endpoint(endpoint);
    endpoint = std::move(fresh);
  }

  // Creates the device enumerator, acquires the default endpoint and registers for device
  // changes; the error is the text the start fails with. On failure nothing of Core Audio is
  // left held.
  StartReport open() {
    auto created = pf::co_create_mm_device_enumerator(pf::ClsCtx::All);
    if (!created || !*created) {
      auto e = created ? pf::hresult_error(pf::E_POINTER_HR) : created.error();
      return std::unexpected(fmt::format("failed to create MMDeviceEnumerator: {}", e.display()));
    }
    enumerator = std::move(*created);
    auto acquired = acquire_default_endpoint(*enumerator, sender);
    if (!acquired) {
      enumerator.reset();
      return std::unexpected(fmt::format("failed to acquire audio endpoint: {}", acquired.error().display()));
    }
    endpoint = std::move(*acquired);
    notification_client = std::make_shared<DeviceNotificationClient>(sender);
    if (auto r = enumerator->register_endpoint_notification_callback(notification_client); !r) {
      release_endpoint(endpoint);
      notification_client.reset();
      enumerator.reset();
      return std::unexpected(fmt::format("failed to register default audio device callback: {}", r.error().display()));
    }
    PDX_LOG(Debug, kTarget, "registered default device callback", {"component", kComponent});
    if (auto state = read_state(*endpoint.volume)) {
      std::lock_guard lock(cached->mutex);
      cached->state = *state;
    }
    return {};
  }

  void on_endpoint_notification() {
    if (auto state = read_state(*endpoint.volume)) {
      publish(*state);
      return;
    }
    auto fresh = acquire_default_endpoint(*enumerator, sender);
    if (!fresh) return;
    auto state = read_state(*fresh->volume);
    adopt(std::move(*fresh));
    if (state) publish(*state);
  }

  void on_default_device_changed() {
    auto fresh = acquire_default_endpoint(*enumerator, sender);
    if (!fresh) {
      PDX_LOG(Warn, kTarget, fmt::format("failed to switch to new default audio endpoint: {}", fresh.error().display()));
      return;
    }
    if (auto state = read_state(*fresh->volume)) publish(*state);
    adopt(std::move(*fresh));
    PDX_LOG(Info, kTarget, "switched default audio endpoint", {"component", kComponent});
  }

  // Runs `call` on the current endpoint; when it fails, once more on a freshly acquired default
  // endpoint, which then becomes the current one whatever the second call returned.
  template <class Call>
  bool call_with_recovery(Call call) {
    if (call(*endpoint.volume)) return true;
    auto fresh = acquire_default_endpoint(*enumerator, sender);
    if (!fresh) return false;
    const bool ok = call(*fresh->volume).has_value();
    adopt(std::move(*fresh));
    return ok;
  }

  void on_set_volume(VolumeRequest::SetVolume& req) {
    const float level = req.level;
    const bool ok = call_with_recovery(
        [level](pf::AudioEndpointVolume& v) { return v.set_master_volume_level_scalar(level, nullptr); });
    if (!ok) {
      (void)req.reply.send(std::unexpected(std::string("failed to set volume")));
      return;
    }
    {
      std::lock_guard lock(cached->mutex);
      cached->state.level = level;
      (void)events.send(cached->state);
    }
    (void)req.reply.send({});
  }

  void on_set_mute(VolumeRequest::SetMute& req) {
    const bool muted = req.muted;
    const bool ok = call_with_recovery([muted](pf::AudioEndpointVolume& v) { return v.set_mute(muted, nullptr); });
    if (!ok) {
      (void)req.reply.send(std::unexpected(std::string("failed to set mute")));
      return;
    }
    {
      std::lock_guard lock(cached->mutex);
      cached->state.muted = muted;
      (void)events.send(cached->state);
    }
    (void)req.reply.send({});
  }

  // Serves requests one at a time until Stop.
  void serve() {
    for (;;) {
      auto req = requests.recv();
      if (!req) return;  // cannot happen while this thread holds a sender; ends like Stop
      try {
        if (handle(*req) == Serving::Stop) return;
      } catch (...) {
        // Refuse new requests before this one's reply is dropped, so that a caller who sees
        // the dropped reply finds the thread gone on its next call.
        requests.close();
        throw;
      }
    }
  }

  enum class Serving : std::uint8_t { Continue, Stop };

  Serving handle(VolumeRequest& req) {
    return base::match(
        req,
        [&](VolumeRequest::EndpointNotification&) {
          on_endpoint_notification();
          return Serving::Continue;
        },
        [&](VolumeRequest::DefaultDeviceChanged&) {
          on_default_device_changed();
          return Serving::Continue;
        },
        [&](VolumeRequest::SetVolume& set) {
          on_set_volume(set);
          return Serving::Continue;
        },
        [&](VolumeRequest::SetMute& mute) {
          on_set_mute(mute);
          return Serving::Continue;
        },
        [](VolumeRequest::Stop&) { return Serving::Stop; });
  }

  // Unregisters both callbacks (failures ignored) and releases every Core Audio object.
  void close() {
    if (enumerator && notification_client)
      (void)enumerator->unregister_endpoint_notification_callback(notification_client);
    release_endpoint(endpoint);
    PDX_LOG(Debug, kTarget, "unregistered audio callbacks", {"component", kComponent});
    notification_client.reset();
    enumerator.reset();
  }

  // Refuses further requests and drops those still queued, so that no caller waits on a reply
  // that will never come.
  void refuse_requests() {
    requests.close();
    while (requests.try_recv()) {
    }
  }
};

void run_volume_thread(VolumeThread t) {
  const bool com = pf::co_initialize_ex(pf::CoInit::MultiThreaded).has_value();
  try {
    auto opened = t.open();
    if (!opened) {
      // Everything is released and COM is left before the start learns of the failure, so
      // nothing of this thread touches the platform once the start has returned.
      if (com) pf::co_uninitialize();
      t.refuse_requests();
      (void)t.report.send(std::unexpected(std::move(opened.error())));
      return;
    }
    (void)t.report.send({});
    t.serve();
    t.close();
  } catch (...) {
    // An unexpected failure ends the thread like Stop: callers see it gone, and before the
    // report the start sees "volume thread exited before starting".
    t.endpoint = {};
    t.notification_client.reset();
    t.enumerator.reset();
  }
  t.refuse_requests();
  if (com) pf::co_uninitialize();
}

}  // namespace

WindowsVolume::WindowsVolume(base::Sender<VolumeRequest> request_sender,
                             std::shared_ptr<CachedVolumeState> cached_state,
                             base::Receiver<VolumeState> event_receiver, base::OwnedThread join_handle)
    : request_sender_(std::move(request_sender)),
      cached_state_(std::move(cached_state)),
      event_receiver_(std::move(event_receiver)),
      join_handle_(std::move(join_handle)) {}

std::expected<std::unique_ptr<WindowsVolume>, MediaError> WindowsVolume::start() {
  auto cached = std::make_shared<CachedVolumeState>();
  auto [request_tx, request_rx] = base::unbounded_channel<VolumeRequest>();
  auto [event_tx, event_rx] = base::unbounded_channel<VolumeState>();

  auto thread = base::start_and_await_ready(
      "pordavix-volume", 0,
      [requests = std::move(request_rx), sender = request_tx, cached,
       events = std::move(event_tx)](base::OneshotSender<StartReport> report) mutable {
        VolumeThread parts;
        parts.requests = std::move(requests);
        parts.sender = std::move(sender);
        parts.report = std::move(report);
        parts.cached = std::move(cached);
        parts.events = std::move(events);
        run_volume_thread(std::move(parts));
      });
  if (!thread) {
    if (thread.error().kind == base::ThreadStartError::Kind::EndedBeforeReady)
      return std::unexpected(MediaError::platform("volume thread exited before starting"));
    return std::unexpected(MediaError::platform(std::move(thread.error().message)));
  }
  base::OwnedThread owned(std::move(*thread), [stop = request_tx] { (void)stop.send(VolumeRequest::Stop{}); });
  return std::unique_ptr<WindowsVolume>(
      new WindowsVolume(std::move(request_tx), std::move(cached), std::move(event_rx), std::move(owned)));
}

WindowsVolume::~WindowsVolume() = default;

VolumeState WindowsVolume::volume_state() const {
  std::lock_guard lock(cached_state_->mutex);
  return cached_state_->state;
}

VolumeReply WindowsVolume::request(VolumeRequest req, base::OneshotReceiver<VolumeReply> reply) {
  if (!request_sender_.send(std::move(req))) return std::unexpected(std::string("volume thread not running"));
  auto answer = reply.recv();
  if (!answer) return std::unexpected(std::string("volume thread dropped reply"));
  return std::move(*answer);
}

VolumeReply WindowsVolume::set_volume(float level) {
  if (level < 0.0f) level = 0.0f;
  if (level > 1.0f) level = 1.0f;
  auto [tx, rx] = base::oneshot<VolumeReply>();
  return request(VolumeRequest::SetVolume{level, std::move(tx)}, std::move(rx));
}

VolumeReply WindowsVolume::set_mute(bool muted) {
  auto [tx, rx] = base::oneshot<VolumeReply>();
  return request(VolumeRequest::SetMute{muted, std::move(tx)}, std::move(rx));
}

std::optional<base::Receiver<VolumeState>> WindowsVolume::take_volume_events() {
  std::lock_guard lock(event_mutex_);
  return std::exchange(event_receiver_, std::nullopt);
}

}  // namespace pordavix::core
