/*
 * An in-memory Shell that keeps windows, focus, menu item texts, the tray, the autostart flag and
 * saved positions in maps guarded by one mutex. Most operations append a ShellCall and fail with
 * an error injected through fail() for that operation name. run() executes queued tasks until an
 * exit code is set, while drain() runs what is queued without waiting. The remaining public
 * methods trigger tray clicks, menu choices, close requests, second launches and page messages,
 * and read back the recorded state.
 */
#include "desktop/shell/memory_shell.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "desktop/shell/page_bridge.hpp"
#include "desktop/shell/url_opener.hpp"

namespace pordavix::desktop {

namespace {
std::string no_window(std::string_view label) { return fmt::format("window not found: {}", label); }
}  // namespace

// main_thread_ starts as the constructing thread; run() and drain() move it to their own thread.
MemoryShell::MemoryShell(AppContext context, base::Runtime& runtime)
    : context_(std::move(context)), runtime_(runtime), main_thread_(std::this_thread::get_id()) {}

MemoryShell::~MemoryShell() = default;

// The call is recorded even when it then fails. An injected failure stays in failures_ until
// clear_failures(), so every later call of that operation fails too.
std::optional<std::string> MemoryShell::record(std::string op, std::vector<std::string> args) {
  // Caller holds mutex_.
  calls_.push_back(ShellCall{op, std::move(args)});
  const auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Only windows marked create are made, with the configured visibility and a default position.
// Labels already present are skipped, so a second call keeps their state and handlers.
void MemoryShell::create_windows() {
  std::lock_guard lock(mutex_);
  for (const auto& w : context_.config.windows) {
    if (!w.create || windows_.contains(w.label)) continue;
    Window win;
    win.visible = w.visible;
    windows_.emplace(w.label, std::move(win));
  }
}

// The order follows GtkShell::run: create the windows, run the setup hook, send Ready, run tasks
// until exit, then send Exit. A failing hook returns 1 with no Exit event. This shell never
// restarts anything; the restart flag only travels in the Exit event.
int MemoryShell::run(RunEventHandler handler) {
  {
    std::lock_guard lock(mutex_);
    // Tasks and handlers run on this thread, so is_main_thread() must answer true for it.
    main_thread_ = std::this_thread::get_id();
  }
  create_windows();
  if (auto hook = setup_hook()) {
    if (auto r = hook(*this); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      return 1;
    }
  }
  if (handler) handler(*this, RunEvent{RunEvent::Kind::Ready, 0, false});
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // The loop ends only when the queue is empty and an exit code is set. Tasks queued before
      // exit() therefore still run, and run_on_main_thread refuses new ones after it.
      cv_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs without the lock, so it can call shell methods that take mutex_.
    task();
  }
  int code = 0;
  bool restart = false;
  {
    std::lock_guard lock(mutex_);
    // The wait above only breaks with exit_code_ set, so dereferencing it here is sound.
    code = *exit_code_;
    restart = restart_;
    queue_.clear();
  }
  if (handler) handler(*this, RunEvent{RunEvent::Kind::Exit, code, restart});
  return code;
}

// Claims the calling thread as main thread, then pops and runs tasks until the queue is empty.
// Tasks queued by those tasks run in the same call. exit_code_ is not consulted here.
void MemoryShell::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      main_thread_ = std::this_thread::get_id();
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

std::vector<ShellCall> MemoryShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ShellCall> MemoryShell::calls_of(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::vector<ShellCall> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void MemoryShell::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void MemoryShell::fail(std::string op, std::string error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(std::move(op), std::move(error));
}

void MemoryShell::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// The handler is copied under the lock and called outside it, so it may rebuild the tray or call
// other shell methods.
void MemoryShell::click_tray(TrayIconEvent event) {
  TrayEventHandler h;
  {
    std::lock_guard lock(mutex_);
    h = on_icon_;
  }
  if (h) h(*this, event);
}

void MemoryShell::choose_menu_item(std::string_view id) {
  MenuEventHandler h;
  {
    std::lock_guard lock(mutex_);
    h = on_menu_;
  }
  if (h) h(*this, MenuEvent{std::string(id)});
}

std::vector<WindowEventHandler> MemoryShell::handlers_of(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return {};
  return it->second.handlers;
}

// Returns false for an unknown label, or when close_prevented is set once all handlers have seen
// CloseRequested. Otherwise the window and any focus on it are removed, and Destroyed is sent.
bool MemoryShell::request_close(std::string_view label) {
  if (!window_exists(label)) return false;
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  for (const auto& h : handlers_of(label)) h(*this, label, event);
  if (event.close_prevented) return false;
  // The handler list is copied before the erase, because erasing the window drops it, yet those
  // handlers must still get Destroyed.
  auto handlers = handlers_of(label);
  {
    std::lock_guard lock(mutex_);
    if (const auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
    if (focused_ == label) focused_.reset();
  }
  WindowEvent destroyed{WindowEvent::Kind::Destroyed};
  for (const auto& h : handlers) h(*this, label, destroyed);
  return true;
}

void MemoryShell::set_second_instance_handler(SecondInstanceHandler handler) {
  std::lock_guard lock(mutex_);
  on_second_instance_ = std::move(handler);
}

void MemoryShell::second_launch(std::vector<std::string> args, std::string cwd) {
  SecondInstanceHandler h;
  {
    std::lock_guard lock(mutex_);
    h = on_second_instance_;
  }
  if (h) h(*this, std::move(args), std::move(cwd));
}

// Builds the message {"cmd": cmd, "args": args} and passes it through handle_page_message with the
// shell's command handler, as if the page at page_url had posted it. The sender is shared so that
// the copyable Responder can hold it, and the answer arrives on the returned receiver.
base::OneshotReceiver<PageAnswer> MemoryShell::page_call(std::string_view label, std::string_view cmd,
                                                         nlohmann::json args, std::string page_url) {
  auto [tx, rx] = base::oneshot<PageAnswer>();
  auto sender = std::make_shared<base::OneshotSender<PageAnswer>>(std::move(tx));
  Responder responder([sender](bool ok, std::string payload) { sender->send(PageAnswer{ok, std::move(payload)}); });
  nlohmann::json message{{"cmd", std::string(cmd)}, {"args", std::move(args)}};
  handle_page_message(*this, command_handler(), label, page_url, message.dump(), std::move(responder));
  return std::move(rx);
}

bool MemoryShell::window_exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

bool MemoryShell::window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

std::optional<std::string> MemoryShell::focused_window() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::optional<std::string> MemoryShell::menu_item_text(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return std::nullopt;
  return it->second;
}

bool MemoryShell::tray_built() const {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

std::optional<TrayIconSpec> MemoryShell::tray_spec() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

bool MemoryShell::autostart_enabled() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}

std::optional<int> MemoryShell::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool MemoryShell::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_;
}

void MemoryShell::set_saved_position(std::string_view label, WindowPosition p) {
  std::lock_guard lock(mutex_);
  saved_positions_.insert_or_assign(std::string(label), p);
}

std::optional<WindowPosition> MemoryShell::saved_position(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = saved_positions_.find(label);
  if (it == saved_positions_.end()) return std::nullopt;
  return it->second;
}

bool MemoryShell::has_window(std::string_view label) const { return window_exists(label); }

// The call is recorded before the lookup. Unknown labels are recorded as well, and an injected
// failure wins over "window not found".
ShellResult MemoryShell::window_op(std::string op, std::string_view label, const std::function<void(Window&)>& f) {
  std::lock_guard lock(mutex_);
  if (auto e = record(std::move(op), {std::string(label)})) return std::unexpected(*e);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  f(it->second);
  return {};
}

ShellResult MemoryShell::show_window(std::string_view label) {
  return window_op("show_window", label, [](Window& w) { w.visible = true; });
}

ShellResult MemoryShell::hide_window(std::string_view label) {
  // Hiding the focused window clears the focus; a failed hide leaves it.
  auto r = window_op("hide_window", label, [](Window& w) { w.visible = false; });
  if (r) {
    std::lock_guard lock(mutex_);
    if (focused_ == label) focused_.reset();
  }
  return r;
}

ShellResult MemoryShell::focus_window(std::string_view label) {
  // Focusing changes no visibility; only focused_ moves to this label.
  auto r = window_op("focus_window", label, [](Window&) {});
  if (r) {
    std::lock_guard lock(mutex_);
    focused_ = std::string(label);
  }
  return r;
}

ShellResult MemoryShell::set_window_position(std::string_view label, WindowPosition position) {
  std::lock_guard lock(mutex_);
  // The position is recorded as "x,y"; for example, {10, 20} becomes "10,20".
  if (auto e = record("set_window_position", {std::string(label), fmt::format("{},{}", position.x, position.y)}))
    return std::unexpected(*e);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.position = position;
  return {};
}

std::expected<WindowPosition, std::string> MemoryShell::window_position(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  return it->second.position;
}

std::expected<bool, std::string> MemoryShell::is_window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  return it->second.visible;
}

ShellResult MemoryShell::on_window_event(std::string_view label, WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  if (auto e = record("on_window_event", {std::string(label)})) return std::unexpected(*e);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.handlers.push_back(std::move(handler));
  return {};
}

ShellResult MemoryShell::restore_window_state(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto e = record("restore_window_state", {std::string(label)})) return std::unexpected(*e);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  // Without a saved position the window keeps its current one, and the call still succeeds.
  if (const auto saved = saved_positions_.find(label); saved != saved_positions_.end())
    it->second.position = saved->second;
  return {};
}

ShellResult MemoryShell::save_window_state() {
  std::lock_guard lock(mutex_);
  if (auto e = record("save_window_state", {})) return std::unexpected(*e);
  // Every open window's position is stored. Entries for windows closed earlier remain in
  // saved_positions_.
  for (const auto& [label, w] : windows_) saved_positions_.insert_or_assign(label, w.position);
  return {};
}

ShellResult MemoryShell::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (auto e = record("emit", {std::string(event), std::move(payload_json)})) return std::unexpected(*e);
  return {};
}

// Once an exit code is set, new tasks are discarded without running.
void MemoryShell::run_on_main_thread(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

bool MemoryShell::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// The result of record is ignored, so an injected failure cannot stop an exit. Only the first code
// counts: exit(3) then exit(5) makes run() return 3, though both calls are recorded.
void MemoryShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    record("exit", {std::to_string(code)});
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

// Restart means exit code 0 with the restart flag, but only when no exit is pending. After
// exit(2), restart() leaves the code at 2 and the flag false.
void MemoryShell::restart() {
  {
    std::lock_guard lock(mutex_);
    record("restart", {});
    if (!exit_code_) {
      exit_code_ = 0;
      restart_ = true;
    }
  }
  cv_.notify_all();
}

std::expected<MenuItem, std::string> MemoryShell::create_menu_item(std::string id, std::string text) {
  std::lock_guard lock(mutex_);
  // An existing id has its text replaced. The returned MenuItem refers back to this shell by
  // pointer and id.
  if (auto e = record("create_menu_item", {id, text})) return std::unexpected(*e);
  menu_items_.insert_or_assign(id, std::move(text));
  return MenuItem(this, std::move(id));
}

ShellResult MemoryShell::set_menu_item_text(std::string_view id, std::string text) {
  std::lock_guard lock(mutex_);
  if (auto e = record("set_menu_item_text", {std::string(id), text})) return std::unexpected(*e);
  const auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return std::unexpected(fmt::format("menu item not found: {}", id));
  it->second = std::move(text);
  return {};
}

ShellResult MemoryShell::build_tray(TrayIconSpec spec, MenuEventHandler on_menu, TrayEventHandler on_icon) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  // The tray call is recorded with the ids of its menu items as arguments. Building again replaces
  // the spec and both handlers.
  for (const auto& item : spec.menu) ids.push_back(item.id());
  if (auto e = record("build_tray", std::move(ids))) return std::unexpected(*e);
  tray_ = std::move(spec);
  on_menu_ = std::move(on_menu);
  on_icon_ = std::move(on_icon);
  return {};
}

ShellResult MemoryShell::show_notification(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  if (auto e = record("show_notification", {std::move(title), std::move(body)})) return std::unexpected(*e);
  return {};
}

ShellResult MemoryShell::enable_autostart() {
  std::lock_guard lock(mutex_);
  if (auto e = record("enable_autostart", {})) return std::unexpected(*e);
  autostart_ = true;
  return {};
}

ShellResult MemoryShell::disable_autostart() {
  std::lock_guard lock(mutex_);
  if (auto e = record("disable_autostart", {})) return std::unexpected(*e);
  autostart_ = false;
  return {};
}

std::expected<bool, std::string> MemoryShell::is_autostart_enabled() {
  std::lock_guard lock(mutex_);
  if (auto e = record("is_autostart_enabled", {})) return std::unexpected(*e);
  return autostart_;
}

ShellResult MemoryShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (auto e = record("open_url", {std::string(url)})) return std::unexpected(*e);
  // The injected failure is checked before url_openable. A refused URL is quoted in the error
  // through url_for_text.
  if (!url_openable(url)) return std::unexpected(fmt::format("opening \"{}\" is not allowed", url_for_text(url)));
  return {};
}

}  // namespace pordavix::desktop
