#pragma once
// The application shell on GTK 3 and WebKitGTK: the event loop, the configured windows with the
// page served from the application's own scheme, the page bridge, the tray (AppIndicator, with an
// XEmbed status icon of our own where no StatusNotifier host runs), notifications (libnotify),
// the single-instance lock, start at login (XDG autostart), the URL opener, the window-state
// store, SIGTERM and SIGHUP as an orderly exit with code 0, and restart.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/shell.hpp"

namespace pordavix::desktop {

class SingleInstance;

struct GtkShellOptions {
  // The launch's arguments without the program itself (handed over on a second launch, and
  // passed again on a restart) and its working folder (empty: the current one).
  std::vector<std::string> args;
  std::string cwd;
  // Called on the main thread when the program is started again while this instance runs.
  SecondInstanceHandler on_second_instance;
  bool single_instance = true;
  // Folders; empty: the defaults (private runtime folder, the application's configuration
  // folder, the XDG autostart folder).
  std::string runtime_folder;
  std::string state_folder;
  std::string autostart_folder;
  // The program that opens URLs in the default browser.
  std::string url_launcher = "xdg-open";
  // WebDriver automation: the settings view is built controlled by automation, is handed to the
  // automation session, and closing it ends the program.
  bool automation = false;
};

// Whether the arguments ask for WebDriver automation ("--automation").
[[nodiscard]] bool automation_requested(const std::vector<std::string>& args);

class GtkShell final : public Shell {
 public:
  // Assembles the shell with its facilities in this order: single instance, start at login, URL
  // opener, notifications, window state; then opens the display. When another instance runs,
  // the launch is handed to it and this process ends here with exit code 0.
  [[nodiscard]] static std::expected<std::unique_ptr<GtkShell>, std::string> build(AppContext context,
                                                                                   base::Runtime& runtime,
                                                                                   GtkShellOptions options);
  ~GtkShell() override;

  // Runs the event loop on the calling (main) thread. When it is ready: creates the configured
  // windows, calls the setup hook, then sends Ready. When told to exit: saves the window state,
  // sends Exit, restarts the program when asked to, and returns the exit code. A setup error is
  // written as "Failed to setup app: {error}" to standard error and gives 1 (no Exit event).
  int run(RunEventHandler handler);

  // Calls an asynchronous script function in the page of a window with named arguments (texts,
  // numbers and booleans as such; other values as their JSON text); `done` gets the result's
  // JSON text or the error. Main thread.
  void call_page_function(std::string_view label, std::string body, nlohmann::json args,
                          std::function<void(std::expected<std::string, std::string>)> done);

  [[nodiscard]] const SingleInstance* single_instance() const;
  // Whether the tray shows as our own XEmbed status icon (no StatusNotifier host).
  [[nodiscard]] bool tray_uses_fallback() const;

  // ---- Shell

  [[nodiscard]] const AppContext& context() const override;
  [[nodiscard]] base::Runtime& runtime() override;
  [[nodiscard]] bool has_window(std::string_view label) const override;
  ShellResult show_window(std::string_view label) override;
  ShellResult hide_window(std::string_view label) override;
  ShellResult focus_window(std::string_view label) override;
  ShellResult set_window_position(std::string_view label, WindowPosition position) override;
  [[nodiscard]] std::expected<WindowPosition, std::string> window_position(std::string_view label) const override;
  [[nodiscard]] std::expected<bool, std::string> is_window_visible(std::string_view label) const override;
  ShellResult on_window_event(std::string_view label, WindowEventHandler handler) override;
  ShellResult restore_window_state(std::string_view label) override;
  ShellResult save_window_state() override;
  ShellResult emit(std::string_view event, std::string payload_json) override;
  void run_on_main_thread(std::function<void()> fn) override;
  [[nodiscard]] bool is_main_thread() const override;
  void exit(int code) override;
  void restart() override;
  std::expected<MenuItem, std::string> create_menu_item(std::string id, std::string text) override;
  ShellResult set_menu_item_text(std::string_view id, std::string text) override;
  ShellResult build_tray(TrayIconSpec spec, MenuEventHandler on_menu, TrayEventHandler on_icon) override;
  ShellResult show_notification(std::string title, std::string body) override;
  ShellResult enable_autostart() override;
  ShellResult disable_autostart() override;
  [[nodiscard]] std::expected<bool, std::string> is_autostart_enabled() override;
  ShellResult open_url(std::string_view url) override;

  struct Impl;

 private:
  GtkShell();
  std::unique_ptr<Impl> impl_;
};

}  // namespace pordavix::desktop
