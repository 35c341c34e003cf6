#include "desktop/src/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "desktop/appcfg/app_context.hpp"
#include "desktop/shell/gtk/gtk_shell.hpp"
#include "desktop/src/api_url.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "desktop/src/exit.hpp"
#include "desktop/src/http_client.hpp"
#include "desktop/src/logging.hpp"
#include "desktop/src/startup/setup.hpp"
#include "desktop/src/tray.hpp"
#include "desktop/src/updater/updater.hpp"
#include "platform/control/control_socket.hpp"
#include "platform/system/exit_code.hpp"

namespace pordavix::desktop {
namespace {

// Ends the process at once with this status: the agent's threads and the runtime's tasks are
// not waited for, as they would be by returning from main.
[[noreturn]] void end_process(int status) { platform::exit_process(static_cast<std::uint32_t>(status)); }

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(1);
}


std::string current_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Builds the application context on a thread of its own with an 8 MiB stack, and waits for it.
AppContext create_context() {
  std::optional<std::expected<AppContext, std::string>> result;
  auto thread = base::spawn_named("pordavix-context", kContextThreadStack,
                                  [&result] { result = app_context(AssetStore(embedded_assets())); });
  if (!thread) fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(errno));
  thread->join();
  if (!result || !*result)
    fail_start("failed to create the application context: " + (result ? result->error() : std::string("no result")));
  return std::move(**result);
}

// The emulated desktop's control socket, only where PORDAVIX_PLATFORM_CONTROL asks for it (the
// stand-in platform of this build; tests and `make run` drive players, devices and Bluetooth
// phones through it). It lives until the event loop has ended; stopping it removes its file.
std::unique_ptr<platform::control::ControlSocket> platform_control_socket;

void start_platform_control() {
  static auto control = std::make_shared<platform::control::PlatformControl>();
  auto started = platform::control::start_control_socket_from_environment(control);
  if (!started) {
    std::fprintf(stderr, "platform control: %s\n", started.error().c_str());
    return;
  }
  platform_control_socket = std::move(*started);
}

// The arguments this process was started with, after the program name.
std::vector<std::string> launch_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

void on_second_instance(Shell& shell, std::vector<std::string>, std::string) { show_settings_window(shell); }

void run() {
  // Logging first, then the API base address.
  setup_logging();
  std::optional<std::string> api_base_url = resolve_api_base_url();

  // The shell's options; its facilities are assembled in their fixed order when it is built.
  GtkShellOptions options;
  std::vector<std::string> args = launch_arguments();
  options.args = args;
  options.cwd = current_folder();
  options.on_second_instance = on_second_instance;
  options.automation = automation_requested(options.args);

  // The one HTTP client.
  auto http = HttpClient::build();
  if (!http) fail_start("HTTP client: " + http.error());

  // The managed state, registered once the shell exists (below).
  const bool login_configured = api_base_url.has_value();
  auto app_state = std::make_shared<AppState>(AuthState{std::move(api_base_url), std::move(*http)}, login_configured);
  auto update_state = std::make_shared<updater::UpdateState>();

  // The generated context.
  AppContext context = create_context();

  // The shell. A second launch hands itself to the running instance in here and ends with 0.
  static base::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()), 16, "pordavix-rt");
  auto shell = GtkShell::build(std::move(context), runtime, std::move(options));
  if (!shell) fail_start("error while building the application: " + shell.error());
  (*shell)->manage(app_state);
  (*shell)->manage(update_state);
  // The updater's settings from the configuration, with the launch arguments for the installer.
  (*shell)->manage(std::make_shared<updater::UpdaterOptions>(
      updater::default_updater_options((*shell)->context(), std::move(args))));
  start_platform_control();
  // The command handler and the start-up hook.
  (*shell)->set_command_handler(ui_invoke_handler);
  (*shell)->set_setup_hook([](Shell& s) { return setup_app(s); });

  // The event loop; the start-up hook runs once it is ready.
  const int code = (*shell)->run(on_run_event);
  platform_control_socket.reset();
  end_process(code);
}

}  // namespace pordavix::desktop
