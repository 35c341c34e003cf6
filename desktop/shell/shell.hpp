#pragma once
// The application shell that the desktop logic calls: the windows by label, events to the pages,
// the page's command calls, the tray, notifications, start at login, the URL opener, the
// window-state store, the main thread and the exit, and the managed state by type.
//
// Threads: the shell's event loop runs on the main thread, and so do the setup hook, the run-event
// handler and every tray, menu and window handler. The operations below may be called from any
// thread: on the main thread they act at once and report their outcome; on any other thread they
// are queued to the main thread in call order and report only what can be known at once (such as
// an unknown window label). Use `on_main_thread` (shell/main_thread.hpp) to wait for an outcome.
#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/appcfg/app_context.hpp"

namespace pordavix::base {
class Runtime;
}

namespace pordavix::desktop {

// An operation's failure: the shell's error text.
using ShellResult = std::expected<void, std::string>;

struct WindowPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

enum class MouseButton { Left, Right, Middle };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
};

struct MenuEvent {
  std::string id;
};

// A window event. A handler may cancel a close request; the shell then leaves the window as it is.
struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Moved, Resized, Destroyed };
  Kind kind = Kind::CloseRequested;
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

// An event of the event loop. Ready comes once, after the setup hook; Exit is the last event,
// after the application was told to exit (`restart` set when it was told to restart).
struct RunEvent {
  enum class Kind { Ready, Exit };
  Kind kind = Kind::Ready;
  int exit_code = 0;
  bool restart = false;
};

class Shell;

// Delivers the one answer to a page's call, from any thread. Later answers are ignored. A call
// whose responder is dropped unanswered gets no answer.
class Responder {
 public:
  // ok: success with a JSON text; otherwise the error text.
  using Deliver = std::function<void(bool ok, std::string payload)>;
  Responder() = default;
  explicit Responder(Deliver deliver);

  // Success with a JSON value, or with a JSON text given as is (its key order is kept).
  void resolve(const nlohmann::json& value);
  void resolve(const nlohmann::ordered_json& value);
  void resolve_json_text(std::string json_text);
  // Failure: the page's call is rejected with this text, unchanged.
  void reject(std::string error_text);
  [[nodiscard]] bool answered() const;

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> answered{false};
  };
  void answer(bool ok, std::string payload);
  std::shared_ptr<State> state_;
};

// A call of one of the program's own commands from a page.
struct CommandCall {
  std::string name;
  nlohmann::json args;       // always an object
  std::string window_label;  // the calling page's window
  Responder responder;
};

// A menu item of the tray menu. Cheap to copy; it names the item by its id.
class MenuItem {
 public:
  MenuItem() = default;
  MenuItem(Shell* shell, std::string id) : shell_(shell), id_(std::move(id)) {}
  [[nodiscard]] const std::string& id() const { return id_; }
  ShellResult set_text(std::string text) const;

 private:
  Shell* shell_ = nullptr;
  std::string id_;
};

struct TrayIconSpec {
  std::vector<MenuItem> menu;  // in menu order
  std::optional<Icon> icon;
  bool menu_on_left_click = true;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
};

using CommandHandler = std::function<bool(Shell&, CommandCall&)>;  // true: the call was taken
using SetupHook = std::function<std::expected<void, std::string>(Shell&)>;
using RunEventHandler = std::function<void(Shell&, const RunEvent&)>;
using SecondInstanceHandler = std::function<void(Shell&, std::vector<std::string> args, std::string cwd)>;
using MenuEventHandler = std::function<void(Shell&, const MenuEvent&)>;
using TrayEventHandler = std::function<void(Shell&, const TrayIconEvent&)>;
using WindowEventHandler = std::function<void(Shell&, std::string_view label, WindowEvent&)>;

class Shell {
 public:
  Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  virtual ~Shell() = default;

  // ---- before the event loop runs

  // The handler of the program's own commands (the page may call them without a grant).
  void set_command_handler(CommandHandler handler);
  // Runs on the main thread after the loop is up and the configured windows have been created.
  // If it returns an error, the shell quits and prints "Failed to setup app: " plus that error.
  void set_setup_hook(SetupHook hook);

  // ---- managed state by type: one value per type for the life of the shell

  // False (and nothing changed) when a value of this type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return managed_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    const auto it = managed_.find(std::type_index(typeid(T)));
    if (it == managed_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The managed `T`. Asking for a type nobody registered is a bug, so it aborts.
  template <class T>
  [[nodiscard]] T& state() const {
    auto p = try_state<T>();
    if (!p) missing_state(typeid(T).name());
    return *p;
  }

  // ---- the application

  [[nodiscard]] virtual const AppContext& context() const = 0;
  // The shell's multi-threaded asynchronous runtime (command bodies and background tasks).
  [[nodiscard]] virtual base::Runtime& runtime() = 0;

  // ---- windows by label

  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  virtual ShellResult show_window(std::string_view label) = 0;
  virtual ShellResult hide_window(std::string_view label) = 0;
  virtual ShellResult focus_window(std::string_view label) = 0;
  virtual ShellResult set_window_position(std::string_view label, WindowPosition position) = 0;
  // Main thread only.
  [[nodiscard]] virtual std::expected<WindowPosition, std::string> window_position(std::string_view label) const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_window_visible(std::string_view label) const = 0;
  // Adds a handler of this window's events (close requests and the like).
  virtual ShellResult on_window_event(std::string_view label, WindowEventHandler handler) = 0;

  // ---- window-state store (".window-state.json"): the position only

  // Moves the window to its saved position, when one is saved and lies on a monitor.
  virtual ShellResult restore_window_state(std::string_view label) = 0;
  // Saves the position of every window.
  virtual ShellResult save_window_state() = 0;

  // ---- pages

  // Emits an event with a JSON text payload to every page of the application.
  virtual ShellResult emit(std::string_view event, std::string payload_json) = 0;

  // ---- main thread, exit and restart

  // Queues fn to run on the main thread (in call order, also when called from it). Dropped when
  // the loop has ended.
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  [[nodiscard]] virtual bool is_main_thread() const = 0;
  // Ends the event loop; the process ends with this code after the exit event.
  virtual void exit(int code) = 0;
  // Ends the event loop through the exit event, then starts the program again and exits 0.
  virtual void restart() = 0;

  // ---- tray

  virtual std::expected<MenuItem, std::string> create_menu_item(std::string id, std::string text) = 0;
  virtual ShellResult set_menu_item_text(std::string_view id, std::string text) = 0;
  // Builds the tray icon with its menu; the shell keeps it for its own life.
  virtual ShellResult build_tray(TrayIconSpec spec, MenuEventHandler on_menu, TrayEventHandler on_icon) = 0;

  // ---- notifications, start at login, URL opener

  virtual ShellResult show_notification(std::string title, std::string body) = 0;
  virtual ShellResult enable_autostart() = 0;
  virtual ShellResult disable_autostart() = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_autostart_enabled() = 0;
  // Opens a web address in the default browser.
  virtual ShellResult open_url(std::string_view url) = 0;

 protected:
  [[nodiscard]] CommandHandler command_handler() const;
  [[nodiscard]] SetupHook setup_hook() const;

 private:
  [[noreturn]] static void missing_state(const char* type_name);
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  CommandHandler command_handler_;
  SetupHook setup_hook_;
};

}  // namespace pordavix::desktop
