/*
 * Starts the agent in a fixed order: load and re-save the configuration, start the media and
 * volume backends, build the shared state, bind the phone WebSocket port, remember an automatic
 * port, then advertise over mDNS, start Bluetooth and spawn the fan-out of backend events. Every
 * step that may block runs on the runtime's blocking pool through base::run_blocking, so the
 * coroutine's executor stays free. A failure up to and including the port binding ends the start
 * with an error text. mDNS and Bluetooth failures do not: one is only logged, the other is kept in
 * the handle. agent_exit_steps undoes the started parts, and start_agent_blocking drives the whole
 * coroutine from ordinary code.
 */
#include "core/agent.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/media/players.hpp"
#include "core/server/connection.hpp"
#include "core/server/fanout.hpp"
#include "core/server/handler.hpp"
#include "core/volume/windows_volume.hpp"

namespace pordavix::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Log targets of the server and the agent, and the error texts handed to run_blocking for each
// blocking task.
constexpr const char* kServerTarget = "pordavix_core::server";
constexpr const char* kAgentTarget = "pordavix_core::agent";
const std::string kStartPanicked = "agent start panicked";
const std::string kMdnsPanicked = "mDNS task panicked";
const std::string kBluetoothPanicked = "Bluetooth task panicked";

// The configuration as the start reads it: the temporary files of saves killed midway removed,
// loaded, a file that could not be read kept aside, and saved back at once so that it exists in
// the current form. A file that can be neither read nor kept aside may be the only copy of the
// paired phones: the start then fails instead of saving over it.
struct LoadConfig {
  fs::path path;
  std::shared_ptr<base::Clock> clock;
  std::expected<Config, std::string> operator()() const {
    // Stale temporary files are removed before the load, so it reads the real file.
    if (const auto removed = remove_stale_temporary_files(path); removed > 0)
      PDX_LOG(Info, kAgentTarget, "removed temporary files of interrupted configuration saves",
              {"count", static_cast<std::int64_t>(removed)});
    auto loaded = Config::load_with_status(path);
    if (loaded.status == ConfigLoadStatus::Invalid) {
      // The clock's time in Unix milliseconds goes to set_aside_invalid_config along with the
      // path.
      auto aside = set_aside_invalid_config(path, clock->unix_ms());
      if (!aside)
        return std::unexpected(fmt::format(
            "the configuration file {} could not be read and could not be kept aside ({}); it was left as it is",
            path.string(), base::io_error_text(aside.error())));
      PDX_LOG(Warn, kAgentTarget, "configuration file could not be read; kept aside and replaced by defaults",
              {"kept_as", aside->string()}, {"reason", loaded.problem});
    }
    (void)loaded.config.save(path);
    return std::move(loaded.config);
  }
};

struct Backends {
  std::shared_ptr<MediaBackend> media;
  std::shared_ptr<VolumeBackend> volume;
  // Each receiver can be taken from its backend only once; a second take yields nothing.
  base::Receiver<MediaEvent> media_events;
  base::Receiver<VolumeState> volume_events;
};

// The media thread with its catalog and the volume thread, started on a thread that may block:
// the threads' ready waits and, on a failure, the joins of what was already started.
struct StartBackends {
  std::function<std::expected<std::shared_ptr<MediaBackend>, std::string>()> start_media;
  std::function<std::expected<std::shared_ptr<VolumeBackend>, std::string>()> start_volume;
  std::expected<Backends, std::string> operator()() const {
    // Media starts before volume. The receivers are taken only once both backends are up.
    auto media = start_media();
    if (!media) return std::unexpected(media.error());
    auto volume = start_volume();
    if (!volume) return std::unexpected(volume.error());  // the media side is released here
    auto media_events = (*media)->take_media_events();
    if (!media_events) return std::unexpected(std::string("media event receiver already taken"));
    auto volume_events = (*volume)->take_volume_events();
    if (!volume_events) return std::unexpected(std::string("volume event receiver already taken"));
    return Backends{std::move(*media), std::move(*volume), std::move(*media_events), std::move(*volume_events)};
  }
};

// Releases the shared state on a thread that may block: its backends join their threads.
struct Release {
  std::shared_ptr<AgentShared> shared;
  // The reset is a destruction only when this holds the last reference, and then the backends'
  // joins happen on the pool thread.
  void operator()() { shared.reset(); }
};

struct Advertise {
  std::function<std::expected<DiscoveryRegistration, std::string>(std::string, std::uint16_t, std::string)> advertise;
  std::string name;
  std::uint16_t port;
  std::string device_id;
  // run_blocking adds an outer expected of its own around this result. That is why a success is
  // reached through three dereferences.
  std::expected<std::unique_ptr<DiscoveryRegistration>, std::string> operator()() const {
    auto r = advertise(name, port, device_id);
    if (!r) return std::unexpected(r.error());
    return std::make_unique<DiscoveryRegistration>(std::move(*r));
  }
};

struct StartBluetooth {
  std::function<std::expected<BluetoothListener, std::string>(std::string, std::uint16_t, BluetoothRuntime)> start;
  std::string name;
  std::uint16_t port;
  BluetoothRuntime runtime;
  std::expected<std::unique_ptr<BluetoothListener>, std::string> operator()() const {
    auto r = start(name, port, runtime);
    if (!r) return std::unexpected(r.error());
    return std::make_unique<BluetoothListener>(std::move(*r));
  }
};

base::log::Fields bind_failed_fields(std::uint16_t port, const char* selection, const std::error_code& ec,
                                     bool fallback) {
  base::log::Fields f{{"event", "bind_failed"},
                      {"attempted_port", port},
                      {"selection", selection},
                      {"error_kind", base::io_error_kind(ec)}};
  // os_error is added only when the code carries an operating-system error number.
  if (base::io_error_has_os_code(ec)) f.push_back({"os_error", ec.value()});
  f.push_back({"fallback", fallback});
  return f;
}

}  // namespace

std::expected<ServerHandle, std::error_code> bind_listener(std::shared_ptr<AgentShared> shared, std::uint16_t port) {
  // The executor is read on its own line, before shared is moved into the lambda, because the
  // order in which function arguments are evaluated is unspecified.
  auto ex = shared->executor;
  return bind_tcp_listener(ex, port, [shared = std::move(shared)](boost::asio::ip::tcp::socket socket) {
    // Each accepted socket becomes a connection task holding the shared state. The listener's
    // callback therefore also keeps that state alive.
    spawn_connection_task(std::move(socket), shared);
  });
}

namespace {

// Loads the configuration and saves it back.
// (Functors are named locals: g++ 12 mishandles braced temporaries inside co_await.)
asio::awaitable<std::expected<Config, std::string>> load_configuration(asio::thread_pool* pool, fs::path path,
                                                                       std::shared_ptr<base::Clock> clock) {
  LoadConfig load_config{std::move(path), std::move(clock)};
  // An error from the load itself or from run_blocking comes back as one string.
  auto loaded = co_await base::run_blocking(*pool, std::move(load_config), kStartPanicked);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return std::move(*loaded);
}

// Starts the media thread and catalog and the volume thread, and takes their event receivers.
asio::awaitable<std::expected<Backends, std::string>> start_backends(asio::thread_pool* pool,
                                                                     AgentServices services) {
  StartBackends start{services.start_media, services.start_volume};
  auto started = co_await base::run_blocking(*pool, std::move(start), kStartPanicked);
  if (!started) co_return std::unexpected(started.error());
  co_return std::move(*started);
}

// The state that the server's tasks share, holding the configuration and the backends.
std::shared_ptr<AgentShared> make_shared_state(fs::path config_path, Config config, Backends& backends,
                                               base::Sender<AgentEvent> events, base::Runtime& runtime,
                                               const AgentServices& services) {
  // The configuration is assigned through its lock. The media and volume are moved out of
  // backends, while the event receivers stay behind for the fan-out.
  auto shared = std::make_shared<AgentShared>();
  shared->config_path = std::move(config_path);
  shared->media = std::move(backends.media);
  shared->volume = std::move(backends.volume);
  shared->agent_events = std::move(events);
  *shared->config.lock() = std::move(config);
  shared->executor = runtime.executor();
  shared->blocking_pool = &runtime.blocking_pool();
  shared->clock = services.clock;
  shared->timings = services.timings;
  shared->hooks = services.hooks;
  return shared;
}

// Binds the phone port: the fixed one, or the last automatic one with a fallback to any free
// port when another program holds it, or any free port the first time.
std::expected<ServerHandle, std::error_code> bind_phone_port(const std::shared_ptr<AgentShared>& shared,
                                                             std::uint16_t requested_port, std::uint16_t previous_port,
                                                             const base::log::Span& span) {
  const char* selection = "fixed";
  std::uint16_t attempt = requested_port;
  // Example: requested 0 with previous 51234 gives automatic_reuse on 51234. Requested 0 with
  // previous 0 gives automatic_initial on 0, where the OS chooses. Requested 8080 stays fixed on
  // 8080.
  if (requested_port == 0) {
    selection = previous_port != 0 ? "automatic_reuse" : "automatic_initial";
    attempt = previous_port;
  }
  PDX_LOG_IN(span, Info, kServerTarget, "starting WebSocket port binding", {"event", "bind_attempt"},
             {"attempted_port", attempt}, {"selection", selection});
  auto bound = bind_listener(shared, attempt);
  if (!bound) {
    // Only a reused automatic port that is held by another program (EADDRINUSE carrying an OS
    // code) is retried. A failed fixed port, or any other error, is returned as it is.
    const bool fallback = std::string_view(selection) == "automatic_reuse" && bound.error().value() == EADDRINUSE &&
                          base::io_error_has_os_code(bound.error());
    base::log::warn(kServerTarget, "WebSocket port binding failed",
                    bind_failed_fields(attempt, selection, bound.error(), fallback), span);
    if (fallback) {
      selection = "automatic_fallback";
      attempt = 0;
      PDX_LOG_IN(span, Info, kServerTarget, "starting WebSocket port binding", {"event", "bind_attempt"},
                 {"attempted_port", attempt}, {"selection", selection});
      // Port 0 lets the OS choose any free port.
      bound = bind_listener(shared, 0);
      if (!bound)
        base::log::warn(kServerTarget, "WebSocket port binding failed",
                        bind_failed_fields(0, selection, bound.error(), false), span);
    }
  }
  if (bound)
    PDX_LOG_IN(span, Info, kServerTarget, "WebSocket port binding succeeded", {"event", "bind_succeeded"},
               {"actual_port", bound->local_addr.port()}, {"selection", selection});
  return bound;
}

// Saves an automatically chosen port as the one to try first next time; a fixed port is not
// saved.
asio::awaitable<void> remember_automatic_port(std::shared_ptr<AgentShared> shared, std::uint16_t requested_port,
                                              std::uint16_t actual_port, base::log::Span span) {
  if (requested_port != 0) {
    PDX_LOG_IN(span, Info, kServerTarget, "automatic port persistence skipped", {"event", "save_result"},
               {"actual_port", actual_port}, {"outcome", "skipped"}, {"reason", "fixed_port"});
    co_return;
  }
  // Written on every automatic start, even when the port is unchanged. The lock is released before
  // the save is awaited.
  shared->config.lock()->last_auto_port = actual_port;
  auto saving = save_config(shared);
  const std::expected<void, std::error_code> saved = co_await std::move(saving);
  if (saved) {
    PDX_LOG_IN(span, Info, kServerTarget, "automatic port persistence completed", {"event", "save_result"},
               {"actual_port", actual_port}, {"outcome", "saved"});
    co_return;
  }
  // A failed save is only logged. The port stays bound, and the next start simply tries the
  // previous saved port or a fresh one.
  const std::error_code ec = saved.error();
  base::log::Fields f{{"event", "save_result"},
                      {"actual_port", actual_port},
                      {"outcome", "failed"},
                      {"error_kind", base::io_error_kind(ec)}};
  if (base::io_error_has_os_code(ec)) f.push_back({"os_error", ec.value()});
  base::log::warn(kServerTarget, "Could not save automatic port", f, span);
}

// Opens the phone port and remembers an automatic one, under the port start-up span. When no
// port can be bound, the shared state is released (its threads joined) and the error returned.
asio::awaitable<std::expected<ServerHandle, std::string>> open_phone_port(std::shared_ptr<AgentShared> shared,
                                                                          std::uint16_t requested_port,
                                                                          std::uint16_t previous_port) {
  const base::log::Span span = base::log::span(base::log::Level::Info, kServerTarget, "port_startup",
                                               {{"component", "port_startup"},
                                                {"process_id", static_cast<std::int64_t>(::getpid())},
                                                {"requested_port", requested_port},
                                                {"previous_port", previous_port}});
  auto bound = bind_phone_port(shared, requested_port, previous_port, span);
  if (!bound) {
    // The text is taken before shared is moved into Release. After that move this coroutine holds
    // no reference.
    const std::string text = base::io_error_text(bound.error());
    asio::thread_pool& pool = *shared->blocking_pool;
    Release release{std::move(shared)};
    (void)co_await base::run_blocking(pool, std::move(release), kStartPanicked);
    co_return std::unexpected(text);
  }
  // Runs only when binding succeeded, and under the same span as the binding logs.
  auto remembering = remember_automatic_port(shared, requested_port, bound->local_addr.port(), span);
  co_await std::move(remembering);
  co_return std::move(*bound);
}

// Publishes the agent on the LAN via mDNS. Not fatal: on error it logs a warning and returns.
asio::awaitable<void> advertise_over_mdns(AgentHandle& handle, AgentServices services, std::string computer_name,
                                          std::uint16_t port, std::string device_id) {
  // Without an advertise service nothing is logged.
  if (!services.advertise) co_return;
  Advertise advertise{services.advertise, std::move(computer_name), port, std::move(device_id)};
  auto ad = co_await base::run_blocking(*handle.shared->blocking_pool, std::move(advertise), kMdnsPanicked);
  std::string error;
  // The outer error comes from run_blocking, the inner one from the advertise service.
  if (!ad)
    error = ad.error();
  else if (!*ad)
    error = ad->error();
  else
    handle.advertisement.emplace(std::move(***ad));
  // The warning is given only when nothing was stored in the handle.
  if (!handle.advertisement)
    PDX_LOG(Warn, kAgentTarget, fmt::format("mDNS advertisement failed (LAN auto-discovery will not work): {}", error));
}

// Starts the Bluetooth listener when Bluetooth is enabled; a failure is kept in the handle.
asio::awaitable<void> listen_on_bluetooth(AgentHandle& handle, AgentServices services, std::string computer_name,
                                          std::uint16_t port) {
  // The flag is read under the configuration lock, which is released before the blocking start.
  const bool bluetooth_enabled = handle.shared->config.lock()->bluetooth_enabled;
  if (!bluetooth_enabled || !services.start_bluetooth) co_return;
  StartBluetooth start_bluetooth{services.start_bluetooth, std::move(computer_name), port,
                                 bluetooth_runtime(*handle.shared)};
  auto bt = co_await base::run_blocking(*handle.shared->blocking_pool, std::move(start_bluetooth), kBluetoothPanicked);
  // The error is kept for the caller, and the start still succeeds.
  if (!bt)
    handle.bluetooth_error = bt.error();
  else if (!*bt)
    handle.bluetooth_error = bt->error();
  else
    handle.bluetooth.emplace(std::move(***bt));
}

}  // namespace

asio::awaitable<std::expected<AgentStarted, std::string>> start_agent(fs::path config_path, AgentServices services,
                                                                      base::Runtime* runtime) {
  asio::thread_pool* pool = &runtime->blocking_pool();
  // A missing clock falls back to the system clock before any step uses it.
  if (!services.clock) services.clock = base::system_clock();

  auto loading = load_configuration(pool, config_path, services.clock);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  Config config = std::move(*loaded);

  auto starting = start_backends(pool, services);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  Backends backends = std::move(*started);

  auto [event_tx, event_rx] = base::unbounded_channel<AgentEvent>();
  // These values are copied out before the configuration is moved into the shared state.
  const std::string device_id = config.device_id;
  const std::string computer_name = config.computer_name;
  const std::uint16_t requested_port = config.port;
  // A missing last automatic port counts as 0, which means none.
  const std::uint16_t previous_port = config.last_auto_port.value_or(0);
  auto shared = make_shared_state(config_path, std::move(config), backends, std::move(event_tx), *runtime, services);

  auto opening = open_phone_port(shared, requested_port, previous_port);
  auto opened = co_await std::move(opening);
  // On this failure open_phone_port has already released the shared state and joined the backends'
  // threads.
  if (!opened) co_return std::unexpected(opened.error());
  const std::uint16_t actual_port = opened->local_addr.port();

  AgentHandle handle;
  handle.server = std::move(*opened);
  handle.shared = shared;
  handle.stop_advertising = services.stop_advertising;
  handle.stop_bluetooth = services.stop_bluetooth;

  // Advertising and Bluetooth come after binding because both announce the actual port.
  // Advertising is started first.
  auto advertising = advertise_over_mdns(handle, services, computer_name, actual_port, device_id);
  co_await std::move(advertising);
  auto listening = listen_on_bluetooth(handle, services, computer_name, actual_port);
  co_await std::move(listening);

  // Without spawn_fanout the event receivers are simply dropped with backends when this returns.
  if (services.spawn_fanout)
    services.spawn_fanout(shared, std::move(backends.media_events), std::move(backends.volume_events));

  co_return AgentStarted{std::move(handle), std::move(event_rx)};
}

std::expected<AgentStarted, std::string> start_agent_blocking(fs::path config_path, AgentServices services,
                                                            base::Runtime& runtime) {
  // The calling thread blocks until the coroutine completes on the runtime's executor.
  auto r = base::block_on(runtime.executor(), start_agent(std::move(config_path), std::move(services), &runtime),
                          "agent start panicked");
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

BluetoothRuntime bluetooth_runtime(const AgentShared& shared) {
  return BluetoothRuntime{.executor = shared.executor,
                          .bridge_secret = shared.bridge_secret,
                          .bridge_ports = shared.bridge_ports,
                          .write_timeout = shared.timings.write_timeout};
}

void agent_exit_steps(AgentHandle& handle) {
  (void)handle.server.shutdown.send(true);
  if (handle.bluetooth && handle.stop_bluetooth) handle.stop_bluetooth(*handle.bluetooth);
  if (handle.advertisement && handle.stop_advertising) handle.stop_advertising(*handle.advertisement);
}

AgentServices default_agent_services() {
  AgentServices s;
  s.start_media = [] { return start_media_backend(); };
  s.start_volume = []() -> std::expected<std::shared_ptr<VolumeBackend>, std::string> {
    // The volume backend's error is turned into its display text, so both backends fail with plain
    // strings.
    auto v = WindowsVolume::start();
    if (!v) return std::unexpected(v.error().display());
    return std::shared_ptr<VolumeBackend>(std::move(*v));
  };
  s.advertise = [](std::string name, std::uint16_t port, std::string device_id) {
    return advertise_service(name, port, device_id);
  };
  s.stop_advertising = [](const DiscoveryRegistration& r) { stop_advertising(r); };
  s.start_bluetooth = [](std::string name, std::uint16_t port, BluetoothRuntime runtime) {
    return start_bluetooth_listener(std::move(name), port, runtime);
  };
  s.stop_bluetooth = [](BluetoothListener& l) { stop_bluetooth_listener(l); };
  s.spawn_fanout = spawn_fanout;
  s.hooks = message_handling_hooks();
  s.clock = base::system_clock();
  return s;
}

}  // namespace pordavix::core
