#pragma once
// A shell without a display, for tests of the desktop logic: it records every call, keeps the
// windows, tray, autostart and window-state store in memory, can be told to fail any operation,
// and lets a test act as the user (tray clicks, menu choices, close requests, second launches)
// and as the page (command calls).
//
// Operations act at once on whichever thread calls them. Work queued for the main thread runs
// in `run` (the calling thread becomes the main thread) or in `drain`.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "desktop/shell/shell.hpp"

namespace pordavix::desktop {

struct ShellCall {
  std::string op;
  std::vector<std::string> args;
  friend bool operator==(const ShellCall&, const ShellCall&) = default;
};

// A page call's answer: the value's JSON text when ok, else the error text.
struct PageAnswer {
  bool ok = false;
  std::string payload;
};

class MemoryShell final : public Shell {
 public:
  MemoryShell(AppContext context, base::Runtime& runtime);
  ~MemoryShell() override;

  // ---- loop

  // Creates the configured windows (as configured: hidden), calls the setup hook, sends Ready,
  // runs queued main-thread work until `exit` or `restart`, sends Exit and returns the exit code.
  // A setup error is written to standard error as "Failed to setup app: {error}" and gives 1.
  int run(RunEventHandler handler);
  // Creates the configured windows without running the loop.
  void create_windows();
  // Runs queued main-thread work on the calling thread until the queue is empty.
  void drain();

  // ---- recorded calls

  [[nodiscard]] std::vector<ShellCall> calls() const;
  [[nodiscard]] std::vector<ShellCall> calls_of(std::string_view op) const;
  void clear_calls();
  // Every later call of this operation fails with this text (until cleared).
  void fail(std::string op, std::string error);
  void clear_failures();

  // ---- acting as the user and the system (on the main thread)

  void click_tray(TrayIconEvent event);
  void choose_menu_item(std::string_view id);
  // Asks to close the window; true when it closed (no handler prevented it).
  bool request_close(std::string_view label);
  void set_second_instance_handler(SecondInstanceHandler handler);
  void second_launch(std::vector<std::string> args, std::string cwd);
  // A call from the page of `label` showing `page_url`.
  base::OneshotReceiver<PageAnswer> page_call(std::string_view label, std::string_view cmd,
                                              nlohmann::json args = nlohmann::json::object(),
                                              std::string page_url = "pordavix://localhost/index.html");

  // ---- state

  [[nodiscard]] bool window_exists(std::string_view label) const;
  [[nodiscard]] bool window_visible(std::string_view label) const;
  [[nodiscard]] std::optional<std::string> focused_window() const;
  [[nodiscard]] std::optional<std::string> menu_item_text(std::string_view id) const;
  [[nodiscard]] bool tray_built() const;
  [[nodiscard]] std::optional<TrayIconSpec> tray_spec() const;
  [[nodiscard]] bool autostart_enabled() const;
  [[nodiscard]] std::optional<int> exit_requested() const;
  [[nodiscard]] bool restart_requested() const;
  // Positions as the window-state store holds them.
  void set_saved_position(std::string_view label, WindowPosition p);
  [[nodiscard]] std::optional<WindowPosition> saved_position(std::string_view label) const;

  // ---- Shell

  [[nodiscard]] const AppContext& context() const override { return context_; }
  [[nodiscard]] base::Runtime& runtime() override { return runtime_; }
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

 private:
  struct Window {
    bool visible = false;
    WindowPosition position;
    std::vector<WindowEventHandler> handlers;
  };
  // Records the call; the configured failure for it, if any.
  std::optional<std::string> record(std::string op, std::vector<std::string> args);
  ShellResult window_op(std::string op, std::string_view label, const std::function<void(Window&)>& f);
  std::vector<WindowEventHandler> handlers_of(std::string_view label) const;

  AppContext context_;
  base::Runtime& runtime_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id main_thread_;
  std::vector<ShellCall> calls_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, WindowPosition, std::less<>> saved_positions_;
  std::optional<std::string> focused_;
  std::map<std::string, std::string, std::less<>> menu_items_;
  std::optional<TrayIconSpec> tray_;
  MenuEventHandler on_menu_;
  TrayEventHandler on_icon_;
  SecondInstanceHandler on_second_instance_;
  bool autostart_ = false;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  bool restart_ = false;
};

}  // namespace pordavix::desktop
