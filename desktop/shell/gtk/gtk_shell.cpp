/*
 * GtkShell built on GTK 3 and WebKitGTK. build sets up the facilities in a fixed order: single
 * instance, start at login, notifications, window state, the display, and then the web context
 * with the application's scheme. run starts the main loop, and an idle callback creates the
 * configured windows, runs the setup hook and releases any held second launches. Each window pairs
 * a GtkWindow with a web view whose content manager carries the global scripts and a message
 * handler. Page messages go to handle_page_message, and answers come back through a PendingReply,
 * from any thread, by way of MainQueue. The tray is an AppIndicator subtype with a status-icon
 * fallback, kept registered by the shell's own watch of the StatusNotifier watcher.
 */
#include "desktop/shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/shell/mime_types.hpp"
#include "desktop/shell/page_bridge.hpp"
#include "desktop/shell/shell_paths.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/url_opener.hpp"
#include "desktop/shell/window_state.hpp"
#include "platform/common/glib_ptr.hpp"

namespace pordavix::desktop {

namespace {

constexpr std::string_view kTarget = "pordavix_desktop_lib::shell";
constexpr double kPageMemoryPollSeconds = 300.0;
// The StatusNotifier watcher's bus name, and the waits between looks at the tray's registration
// with it (and between tries to reach the session bus): doubled after each look, up to the last.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// With schedule_tray_check using the current wait and then doubling it, the waits run 2, 4, 8, 16,
// 32, 64, 64, … seconds.
constexpr guint kTrayCheckFirstSeconds = 2;
constexpr guint kTrayCheckLastSeconds = 64;

// The one error text for every window lookup that finds nothing.
std::string no_window(std::string_view label) { return fmt::format("window not found: {}", label); }

// Work for the main thread, in call order. Each task gets an idle source of its own that runs
// the oldest task, so the order holds and a task may run a nested loop without holding up the
// rest. Shared with the answers of page calls, which may outlive the shell; once closed, queued
// and later work is dropped.
struct MainQueue : std::enable_shared_from_this<MainQueue> {
  // Guards both tasks and closed.
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool closed = false;

  // Queues fn, then adds an idle source that holds a heap copy of a shared_ptr to the queue, so
  // the queue lives until that source has run or been removed. The destroy notify deletes the
  // copy. shared_from_this requires the queue to be owned by a shared_ptr, as Impl's make_shared
  // ensures.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      // After close, new work is dropped silently.
      if (closed) return;
      tasks.push_back(std::move(fn));
    }
    // The source is added outside the lock, so run_one on the main thread never waits on it.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::run_one, new std::shared_ptr<MainQueue>(shared_from_this()),
                    [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  }

  // The tasks are swapped into a local declared before the lock, so their destructors run after
  // the lock is released, when captured state may post or lock again.
  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex);
    closed = true;
    dropped.swap(tasks);
  }

  // Each source runs the oldest task, not necessarily the one it was added for. With one source
  // per task, the counts match and call order holds.
  static gboolean run_one(gpointer p) {
    auto& q = **static_cast<std::shared_ptr<MainQueue>*>(p);
    std::function<void()> fn;
    {
      std::lock_guard lock(q.mutex);
      // Once closed, every remaining source finds nothing to run.
      if (q.tasks.empty() || q.closed) return G_SOURCE_REMOVE;
      fn = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    // Runs outside the lock, so the task may post more work or spin a nested loop.
    fn();
    return G_SOURCE_REMOVE;
  }
};

using platform::GBytesPtr;
using platform::GErrorPtr;
using platform::GMainLoopPtr;
using platform::GMallocPtr;
using platform::GObjectPtr;
using platform::GUriPtr;
// WebKit's boxed types, released with their own calls.
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, base::ReleaseWith<webkit_script_message_reply_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, base::ReleaseWith<webkit_user_script_unref>>;
using AppInfoPtr = std::unique_ptr<WebKitApplicationInfo, base::ReleaseWith<webkit_application_info_unref>>;

// The reply to one page call. Answered on the main thread; a call left unanswered keeps its
// reply (the page's promise stays pending rather than resolving to nothing).
struct PendingReply {
  ReplyPtr reply;
  GObjectPtr<JSCContext> context;
  bool sent = false;

  // Takes references of its own to the reply and the page's script context, so both outlive the
  // signal that handed them over.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (sent) return;
    // Kept alive on purpose (see above): releasing the reply would answer the call.
    (void)reply.release();
    (void)context.release();
  }
  // Answers at most once: a second send is a no-op. The envelope reaches the page as a JavaScript
  // string in the caller's context.
  void send(const std::string& envelope) {
    if (sent) return;
    const GObjectPtr<JSCValue> v(jsc_value_new_string(context.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(reply.get(), v.get());
    sent = true;
  }
};

// Returns null unless the size is non-zero and the buffer holds exactly width * height * 4 bytes;
// a 32 x 32 icon needs 4096.
GObjectPtr<GdkPixbuf> pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return nullptr;
  // The pixbuf takes a reference of its own to the bytes.
  const GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                         static_cast<int>(icon.width * 4)));
}

// Builds an a{sv} dictionary from a JSON object. Strings, booleans, integers (as int64) and other
// numbers map to their own types, and arrays, objects and null go as their JSON text. Anything but
// an object gives an empty dictionary.
GVariant* variant_of_args(const nlohmann::json& args) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) {
      GVariant* v = nullptr;
      if (value.is_string()) {
        v = g_variant_new_string(value.get_ref<const std::string&>().c_str());
      } else if (value.is_boolean()) {
        v = g_variant_new_boolean(value.get<bool>());
      } else if (value.is_number_integer()) {
        v = g_variant_new_int64(value.get<std::int64_t>());
      } else if (value.is_number()) {
        v = g_variant_new_double(value.get<double>());
      } else {
        v = g_variant_new_string(value.dump().c_str());
      }
      g_variant_builder_add(&b, "{sv}", key.c_str(), v);
    }
  }
  return g_variant_builder_end(&b);
}

GType tray_indicator_type();

}  // namespace

// -------------------------------------------------------------------------------------------------

struct GtkShell::Impl {
  // One application window: the top-level widget, its web view (a child of the widget) and the
  // content manager that carries the view's scripts and message handler.
  struct Window {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitUserContentManager> content;
    // Window event handlers, run on close requests and destruction.
    std::vector<WindowEventHandler> handlers;

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    // The window goes with what it holds; its callbacks are cut first, so that none runs on a
    // window that is half gone.
    ~Window() {
      // Every connection was made with this Window as its data, so disconnecting by data cuts them
      // all.
      if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
      if (view) g_signal_handlers_disconnect_by_data(view, this);
      if (window) {
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
      }
      // The content manager goes after the view that used it.
    }
  };

  GtkShell* self = nullptr;
  AppContext context;
  base::Runtime& runtime;
  GtkShellOptions options;
  // Reset to the calling thread by run; decides which calls act at once and which are queued.
  std::thread::id main_id = std::this_thread::get_id();
  // Shared so that answers and second-launch callbacks can hold it weakly and stop posting once
  // the shell is gone.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();

  std::unique_ptr<SingleInstance> single;
  // Empty when the executable's path was not found; every start-at-login call then returns
  // autostart_error.
  std::optional<Autostart> autostart;
  std::string autostart_error;
  UrlOpener opener;
  WindowStateStore window_state;
  bool notifications_ready = false;

  GObjectPtr<WebKitWebContext> web_context;
  // Touched on the main thread only; the label set below mirrors its keys for other threads.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;  // readable from any thread

  GMainLoopPtr loop;
  bool loop_running = false;
  // Set by the first exit request; later requests, with their codes, are ignored.
  bool exiting = false;
  int exit_code = 0;
  bool restart = false;
  bool setup_failed = false;
  RunEventHandler run_handler;
  // Second launches that arrive before the start-up hook has run wait here (main thread only):
  // the windows they bring up do not exist before it.
  bool ready_for_handovers = false;
  std::vector<HandOver> held_handovers;

  // The default window icon, replaced by the tray's icon when build_tray gets a valid one; also
  // used for notifications and the status icon.
  GObjectPtr<GdkPixbuf> icon;
  GObjectPtr<AppIndicator> indicator;
  GObjectPtr<GtkStatusIcon> status_icon;  // the tray's fallback when no StatusNotifier host shows it
  GObjectPtr<GtkWidget> menu;
  // Menu items by id, created by create_menu_item and placed into the tray menu by build_tray.
  std::map<std::string, GObjectPtr<GtkWidget>, std::less<>> menu_items;
  MenuEventHandler on_menu;
  TrayEventHandler on_icon;
  // Read by the status-icon fallback only: whether a left click also opens the menu.
  bool menu_on_left_click = true;
  // What the indicator is built from, kept to build it again.
  std::string tray_icon_path;
  std::optional<std::string> tray_title;
  // The tray's registration with a StatusNotifier watcher, kept up by the shell (see
  // keep_tray_registered): its own session bus connection and watch of the watcher's name.
  GObjectPtr<GCancellable> tray_bus_cancel;
  GObjectPtr<GDBusConnection> tray_bus;
  // Set after a failed bus look-up, so the warning is logged once until the bus is reached.
  bool tray_bus_failed = false;
  guint watcher_watch = 0;
  bool watcher_present = false;
  guint tray_check = 0;
  // The wait for the next scheduled check; it grows with each one scheduled and returns to the
  // first when checks stop.
  guint tray_check_seconds = kTrayCheckFirstSeconds;
  // A rebuild was warned of since the tray last registered: a watcher that never takes the icon
  // is warned of once, not at every rebuild (one a minute, for as long as the program runs).
  bool tray_rebuild_warned = false;

  // The window state file lives in options.state_folder, or, when that is empty, in the
  // configuration folder for the identifier.
  Impl(AppContext ctx, base::Runtime& rt, GtkShellOptions opts)
      : context(std::move(ctx)), runtime(rt), options(std::move(opts)), opener(options.url_launcher),
        window_state((options.state_folder.empty() ? app_config_folder(context.config.identifier) : options.state_folder) +
                     "/" + std::string(kWindowStateFile)) {}

  // Teardown order: the queue closes first, so no queued task runs against a half-gone Impl. The
  // tray watch is stopped before the indicator goes, which cancels a pending bus look-up whose
  // callback would use this.
  ~Impl() {
    queue->close();
    if (single) single->release();
    stop_tray_watch();
    drop_indicator();
    windows.clear();
    loop.reset();
  }

  [[nodiscard]] bool is_main() const { return std::this_thread::get_id() == main_id; }

  // Usable from any thread, through the label set and its mutex.
  [[nodiscard]] bool label_known(std::string_view label) const {
    std::lock_guard lock(labels_mutex);
    return labels.contains(label);
  }

  // Main thread only: the window map has no lock.
  Window* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Runs a window operation on the main thread: now when called there, else queued.
  ShellResult on_window(std::string_view label, std::function<ShellResult(Window&)> op) {
    if (is_main()) {
      auto* w = find(label);
      if (!w) return std::unexpected(no_window(label));
      return op(*w);
    }
    if (!label_known(label)) return std::unexpected(no_window(label));
    queue->post([this, l = std::string(label), op = std::move(op)] {
      if (auto* w = find(l)) (void)op(*w);
    });
    return {};
  }

  // Off the main thread the operation is queued, success is returned, and its result is dropped.
  ShellResult on_main(std::function<ShellResult()> op) {
    if (is_main()) return op();
    queue->post([op = std::move(op)] { (void)op(); });
    return {};
  }

  // ---- loop

  void hand_over(HandOver h) {
    if (options.on_second_instance) options.on_second_instance(*self, std::move(h.args), std::move(h.cwd));
  }

  // Before run has made a loop, this only sets the flags, and run then skips the loop.
  void request_exit(int code, bool with_restart) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    restart = with_restart;
    if (loop) g_main_loop_quit(loop.get());
  }

  // ---- windows

  void remember_position(Window& w) {
    // Kept in memory only; window_state.save writes it.
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    window_state.set_position(w.label, SavedPosition{x, y});
  }

  // Whether a window of this size at (x, y) would show at least a corner on some monitor.
  bool on_a_monitor(int x, int y, int width, int height) const {
    GdkDisplay* display = gdk_display_get_default();
    // No display: no monitor, so a saved position is never applied.
    if (!display) return false;
    constexpr int kVisible = 32;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle g;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
      const int left = std::max(x, g.x);
      const int right = std::min(x + width, g.x + g.width);
      const int top = std::max(y, g.y);
      const int bottom = std::min(y + height, g.y + g.height);
      if (right - left >= kVisible && bottom - top >= kVisible) return true;
    }
    return false;
  }

  void create_window(const WindowSettings& s);
  void destroy_window(const std::string& label);
  void close_requested(Window& w);

  // ---- pages

  void page_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void emit_to_pages(const std::string& event, const std::string& payload);

  // ---- tray

  GtkStatusIcon* make_status_icon();
  // Hidden before release, since the indicator may still hold the reference that make_status_icon
  // gave it.
  void drop_status_icon() {
    if (!status_icon) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(status_icon.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    status_icon.reset();
  }
  void icon_event(TrayIconEvent e) {
    if (on_icon) on_icon(*self, e);
  }
  void make_indicator();
  void drop_indicator();
  // The indicator's "connected" property; false when there is no indicator.
  [[nodiscard]] bool indicator_connected() const {
    gboolean connected = FALSE;
    if (indicator) g_object_get(indicator.get(), "connected", &connected, nullptr);
    return connected;
  }
  void keep_tray_registered();
  void tray_bus_ready(GObjectPtr<GDBusConnection> bus, const GError* error);
  void watcher_changed(bool present);
  void indicator_connection_changed(bool connected);
  void schedule_tray_check();
  void stop_tray_check();
  void check_tray();
  void stop_tray_watch();
  void popup_menu() {
    if (menu) gtk_menu_popup_at_pointer(GTK_MENU(menu.get()), nullptr);
  }
};

namespace {

using Impl = GtkShell::Impl;

// ---- window callbacks

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Returning TRUE keeps GTK from destroying the window; close_requested decides.
  auto* w = static_cast<Impl::Window*>(data);
  w->impl->close_requested(*w);
  return TRUE;  // the shell destroys the window itself when nobody cancelled the close
}

// Only navigation and new-window decisions are judged; responses and other decisions keep WebKit's
// default. Navigation to the application's own pages goes ahead, and every new-window request is
// refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_app_page_url(uri)) return FALSE;
  // Pages of other origins never load in the application's windows, and no new windows open.
  // Scheme and host only: a path or a query may carry a secret.
  PDX_LOG(Debug, kTarget, "navigation refused", {"uri", url_for_text(uri ? uri : "")});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning no view means no new window is created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE tells WebKit the message is taken; the answer comes later through the reply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Impl::Window*>(data);
  w->impl->page_message(*w, value, reply);
  return TRUE;
}

// Reloads after the web process ends, whatever the reason; the reason is logged as its number.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  PDX_LOG(Warn, kTarget, "page process ended; reloading the page", {"reason", static_cast<int>(reason)});
  webkit_web_view_reload(view);
}

void on_view_close(WebKitWebView*, gpointer data) {
  // Only automation closes the view (scripts cannot close the application's windows).
  auto* w = static_cast<Impl::Window*>(data);
  if (w->impl->options.automation) w->impl->request_exit(0, false);
}

// ---- the application's scheme

void finish_not_found(WebKitURISchemeRequest* request) {
  // An empty 404 body, with the content type set both on the response and in its headers.
  const GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
  const GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const GUriPtr parsed(uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr) : nullptr);
  if (!parsed) return finish_not_found(request);
  // Only pordavix://localhost/<key>; the key is the percent-decoded path ("/" is the page).
  const char* host = g_uri_get_host(parsed.get());
  std::optional<std::string> key;
  if (host && std::string_view(host) == "localhost") {
    const GMallocPtr<char> decoded(g_uri_unescape_string(g_uri_get_path(parsed.get()), nullptr));
    if (decoded) key = decoded.get()[0] ? decoded.get() : "/";
  }
  // Comparing the optional with "/" is false when there is no key.
  if (key == "/") key = "/index.html";
  auto bytes = key ? impl->context.assets.get(*key) : std::nullopt;
  if (!bytes) return finish_not_found(request);

  const auto mime = std::string(mime_type_for(*key));
  const auto size = static_cast<gint64>(bytes->size());
  // g_bytes_new copies the data, so the decompressed vector can go when this returns.
  const GBytesPtr body(g_bytes_new(bytes->data(), bytes->size()));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  // fetch() sees only what the headers say.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The length is the decompressed size, as the body is served decompressed.
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- automation

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // Automation always drives the settings window's view; null when that window does not exist.
  auto* impl = static_cast<Impl*>(data);
  auto* w = impl->find(kSettingsWindowLabel);
  return w ? w->view : nullptr;
}

// Tells the automation session the package name and the numeric version parts, then hands it the
// settings view on request.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const AppInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), impl->context.package.name.c_str());
  const auto& v = impl->context.package.version;
  webkit_application_info_set_version(info.get(), static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

// ---- tray

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void on_status_activate(GtkStatusIcon*, gpointer data) {
  // A single left click on the fallback icon; the menu opens too only when menu_on_left_click is
  // set.
  auto* impl = static_cast<Impl*>(data);
  impl->icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left});
  if (impl->menu_on_left_click) impl->popup_menu();
}

void on_status_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  // Right click always opens the menu.
  auto* impl = static_cast<Impl*>(data);
  impl->icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Right});
  impl->popup_menu();
}

gboolean on_status_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  // Button 1 is Left, 3 is Right and every other button counts as Middle. Double clicks are
  // reported for any button, and a single press only for button 2, since left and right arrive
  // through activate and popup-menu. Returning FALSE lets those signals still fire.
  auto* impl = static_cast<Impl*>(data);
  const auto button = event->button == 1 ? MouseButton::Left : event->button == 3 ? MouseButton::Right : MouseButton::Middle;
  if (event->type == GDK_2BUTTON_PRESS) {
    impl->icon_event(TrayIconEvent{TrayIconEvent::Kind::DoubleClick, button});
  } else if (event->type == GDK_BUTTON_PRESS && event->button == 2) {
    impl->icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Middle});
  }
  return FALSE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

void on_menu_item_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The id stored under "pdx-id" by create_menu_item.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pdx-id"));
  if (id && impl->on_menu) impl->on_menu(*impl->self, MenuEvent{id});
}

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  // The shell is found through the indicator's object data, which drop_indicator clears, so a late
  // fallback request builds nothing.
  auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(indicator), "pdx-shell"));
  return impl ? impl->make_status_icon() : nullptr;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  // The indicator hands back the reference that the fallback gave it, whoever else holds one.
  const GObjectPtr<GtkStatusIcon> handed_back(icon);
  auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(indicator), "pdx-shell"));
  // Only the icon in use is dropped.
  if (impl && impl->status_icon.get() == icon) impl->drop_status_icon();
}

void on_indicator_connection(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<Impl*>(data)->indicator_connection_changed(connected);
}

void on_tray_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &error));
  const GErrorPtr owned_error(error);
  // Cancelled when the shell went: `data` is gone.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  static_cast<Impl*>(data)->tray_bus_ready(std::move(bus), error);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<Impl*>(data)->watcher_changed(true);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Impl*>(data)->watcher_changed(false);
}

gboolean on_tray_check(gpointer data) {
  // One-shot: check_tray schedules the next check itself when one is needed.
  static_cast<Impl*>(data)->check_tray();
  return G_SOURCE_REMOVE;
}

// Swaps the parent class's fallback and unfallback hooks for the shell's.
void indicator_class_init(gpointer klass, gpointer) {
  auto* c = static_cast<AppIndicatorClass*>(klass);
  c->fallback = indicator_fallback;
  c->unfallback = indicator_unfallback;
}

// An AppIndicator whose fallback (no StatusNotifier host) is a status icon of our own, so a
// single left click does not open the menu there and a double click reaches the program.
GType tray_indicator_type() {
  // Registered once, guarded by g_once_init. The subtype adds no fields: its class and instance
  // sizes are those of AppIndicator.
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    const GType t = g_type_register_static_simple(app_indicator_get_type(), g_intern_static_string("PdxTrayIndicator"),
                                                  sizeof(AppIndicatorClass), indicator_class_init, sizeof(AppIndicator),
                                                  nullptr, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, t);
  }
  return static_cast<GType>(type);
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Impl members that use the callbacks above

void GtkShell::Impl::create_window(const WindowSettings& s) {
  auto w = std::make_unique<Window>();
  w->impl = this;
  w->label = s.label;

  w->content.reset(webkit_user_content_manager_new());
  // Registers the handler in the default script world (null world name), under the shared handler
  // name.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), kPageMessageHandler.data(),
                                                                         nullptr);
  // The signal's detail is the handler name. The connection's data is the Window, so ~Window
  // disconnects it.
  g_signal_connect(w->content.get(), fmt::format("script-message-with-reply-received::{}", kPageMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), w.get());
  for (const auto& source : context.global_scripts) {
    // Top frame only, at document start, so the interfaces exist before any of the page's own
    // scripts run.
    const UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(w->content.get(), script.get());
  }

  const GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), s.javascript_enabled);
  // Developer tools are off unless the configuration turns them on.
  webkit_settings_set_enable_developer_extras(settings.get(), s.devtools.value_or(false));
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  // is-controlled-by-automation can only be chosen at construction.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                         "user-content-manager", w->content.get(), "settings", settings.get(),
                                         "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, s.title.c_str());
  // Sizes are doubles in the configuration and are truncated to whole pixels here.
  gtk_window_set_default_size(win, static_cast<int>(s.width), static_cast<int>(s.height));
  GdkGeometry geometry{};
  int hints = GDK_HINT_MIN_SIZE;
  geometry.min_width = static_cast<int>(s.min_width);
  geometry.min_height = static_cast<int>(s.min_height);
  // A maximum size applies only when both maxima are set.
  if (s.max_width && s.max_height) {
    geometry.max_width = static_cast<int>(*s.max_width);
    geometry.max_height = static_cast<int>(*s.max_height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(win, s.resizable);
  gtk_window_set_decorated(win, s.decorations);
  gtk_window_set_deletable(win, s.closable);
  gtk_window_set_skip_taskbar_hint(win, s.skip_taskbar);
  gtk_window_set_keep_above(win, s.always_on_top);
  gtk_window_set_keep_below(win, s.always_on_bottom);
  gtk_window_set_focus_on_map(win, s.focus);
  gtk_window_set_accept_focus(win, s.focusable);
  // An explicit position applies only when both x and y are set.
  if (s.x && s.y) gtk_window_move(win, static_cast<int>(*s.x), static_cast<int>(*s.y));
  if (s.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (icon) gtk_window_set_icon(win, icon.get());
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
  if (s.maximized) gtk_window_maximize(win);
  if (s.fullscreen) gtk_window_fullscreen(win);

  // The page key is joined to the application's origin with a "/", so a page "index.html" loads as
  // <origin>/index.html.
  const auto url = fmt::format("{}/{}", kAppOrigin, s.page);
  webkit_web_view_load_uri(w->view, url.c_str());
  // Windows marked invisible are still built and loading, just not shown.
  if (s.visible) gtk_widget_show(w->window);

  {
    std::lock_guard lock(labels_mutex);
    // The label set and the map change together on the main thread.
    labels.insert(s.label);
  }
  // A second window with the same label replaces the first, whose destructor disconnects and
  // destroys it.
  windows.insert_or_assign(s.label, std::move(w));
}

// The window leaves the map and the label set first, so the Destroyed handlers see it as gone. The
// handlers are moved out before the Window is freed, then called with its label.
void GtkShell::Impl::destroy_window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  auto w = std::move(it->second);
  windows.erase(it);
  {
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }
  auto handlers = std::move(w->handlers);
  w.reset();
  WindowEvent destroyed{WindowEvent::Kind::Destroyed};
  for (const auto& h : handlers) h(*self, label, destroyed);
}

void GtkShell::Impl::close_requested(Window& w) {
  // Copied because a handler may destroy the window and free w.
  const std::string label = w.label;
  // The position is kept whatever happens to the window next.
  remember_position(w);
  // A failed save is logged, and the close goes on.
  if (auto r = window_state.save(); !r) PDX_LOG(Warn, kTarget, "window state not saved", {"error", r.error()});
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  // Copied, since a handler may add handlers or destroy the window while this loop runs.
  const auto handlers = w.handlers;
  for (const auto& h : handlers) h(*self, label, event);
  // Handlers cancel through the reference they receive, by setting close_prevented.
  if (!event.close_prevented) destroy_window(label);
}

void GtkShell::Impl::page_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The message goes on as JSON text, "null" when it cannot be serialized.
  const GMallocPtr<char> text(jsc_value_to_json(value, 0));
  const std::string message = text ? text.get() : "null";
  const char* uri = webkit_web_view_get_uri(w.view);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  std::weak_ptr<MainQueue> weak_queue = queue;
  // The responder may run on any thread. On the main thread it answers at once; elsewhere it posts
  // the answer, and once the shell's queue is gone the answer is dropped and the page's promise
  // stays pending.
  Responder responder([pending, weak_queue, main_id = this->main_id](bool ok, std::string payload) {
    auto envelope = ok ? envelope_ok(payload) : envelope_error(payload);
    if (std::this_thread::get_id() == main_id) return pending->send(envelope);
    if (auto q = weak_queue.lock()) q->post([pending, envelope = std::move(envelope)] { pending->send(envelope); });
  });
  // The page's current address goes along with the window label and the message.
  handle_page_message(*self, self->command_handler(), w.label, uri ? uri : "", message, std::move(responder));
}

// Event and payload are passed as named arguments (event, payload) of a fixed function body. Only
// windows showing one of the application's own pages receive it, and the call is not awaited. The
// payload is JSON text, which __dispatch parses. A page-defined __pordavix_emit is called as well.
void GtkShell::Impl::emit_to_pages(const std::string& event, const std::string& payload) {
  // The event and its payload reach the page as data, never as script text.
  static constexpr const char* kDeliver =
      "if (typeof globalThis.__pordavix_emit === 'function') globalThis.__pordavix_emit(event, payload);\n"
      "const core = globalThis.__PORDAVIX__ && globalThis.__PORDAVIX__.core;\n"
      "if (core && typeof core.__dispatch === 'function') core.__dispatch(event, payload);";
  for (auto& [label, w] : windows) {
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_app_page_url(uri)) continue;
    GVariant* args = variant_of_args(nlohmann::json{{"event", event}, {"payload", payload}});
    webkit_web_view_call_async_javascript_function(w->view, kDeliver, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }
}

GtkStatusIcon* GtkShell::Impl::make_status_icon() {
  // Replaces any icon already shown, and uses a blank icon when no pixbuf is set.
  drop_status_icon();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  status_icon.reset(icon ? gtk_status_icon_new_from_pixbuf(icon.get()) : gtk_status_icon_new());
  gtk_status_icon_set_visible(status_icon.get(), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(status_icon.get(), "activate", G_CALLBACK(on_status_activate), this);
  g_signal_connect(status_icon.get(), "popup-menu", G_CALLBACK(on_status_popup), this);
  g_signal_connect(status_icon.get(), "button-press-event", G_CALLBACK(on_status_button), this);
  PDX_LOG(Debug, kTarget, "tray shown as a status icon");
  // AppIndicator takes its own reference, and gives it back to the unfallback.
  return GTK_STATUS_ICON(g_object_ref(status_icon.get()));
}

void GtkShell::Impl::make_indicator() {
  // Builds the shell's indicator subtype, with the identifier as its id. The object data lets the
  // fallback hooks find the shell.
  auto* made = APP_INDICATOR(g_object_new(tray_indicator_type(), "id", context.config.identifier.c_str(), "category",
                                          "ApplicationStatus", nullptr));
  g_object_set_data(G_OBJECT(made), "pdx-shell", this);
  indicator.reset(made);
  g_signal_connect(made, "connection-changed", G_CALLBACK(on_indicator_connection), this);
  // Without a written icon file the indicator gets no icon.
  if (!tray_icon_path.empty()) app_indicator_set_icon_full(made, tray_icon_path.c_str(), "");
  if (tray_title) app_indicator_set_title(made, tray_title->c_str());
  // Expects the menu to exist, as build_tray builds it before the first indicator.
  app_indicator_set_menu(made, GTK_MENU(menu.get()));
  app_indicator_set_status(made, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkShell::Impl::drop_indicator() {
  if (indicator) {
    GObject* old = G_OBJECT(indicator.get());
    g_signal_handlers_disconnect_by_data(old, this);
    g_object_set_data(old, "pdx-shell", nullptr);
    // Its own look-ups may still hold it and answer later; disposed now, it has neither bus
    // connection, name watch nor menu left, so a late answer can no longer register it. Its
    // dispose runs again with the last reference and releases the menu server without
    // forgetting it: the server is let go here first.
    g_object_set(old, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(old);
    indicator.reset();
  }
  // Also drops the fallback icon.
  drop_status_icon();
}

// The indicator library looks up the session bus and watches the watcher's name, each on its
// own. When the watcher's name is reported first (a busy machine does not run the bus look-up's
// thread in time), the library asks for the watcher on the connection it does not have yet:
// GLib refuses (g_dbus_proxy_new: 'G_IS_DBUS_CONNECTION (connection)' failed), and the indicator
// neither registers nor falls back until the watcher goes and comes again. A failed bus look-up
// is never tried again either. So the shell watches the watcher's name itself, on a connection
// of its own that it got, and while a watcher runs and the indicator is not connected to it, it
// builds the indicator again, after waits that double. Without a bus it tries again the same way.
void GtkShell::Impl::keep_tray_registered() {
  // A new cancellable on each try, so stop_tray_watch cancels the look-up in flight.
  tray_bus_cancel.reset(g_cancellable_new());
  g_bus_get(G_BUS_TYPE_SESSION, tray_bus_cancel.get(), on_tray_bus, this);
}

void GtkShell::Impl::tray_bus_ready(GObjectPtr<GDBusConnection> bus, const GError* error) {
  // A failed look-up schedules a check, and the check tries the bus again after the wait.
  if (!bus) {
    // Logged once until the bus is reached; the tries go on.
    if (!tray_bus_failed)
      PDX_LOG(Warn, kTarget, "session bus unavailable for the tray",
              {"error", std::string(error ? error->message : "unknown")});
    tray_bus_failed = true;
    schedule_tray_check();
    return;
  }
  tray_bus_failed = false;
  tray_bus = std::move(bus);
  // The appeared and vanished callbacks feed watcher_changed, and the first report comes as soon
  // as the watch starts.
  watcher_watch = g_bus_watch_name_on_connection(tray_bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

void GtkShell::Impl::watcher_changed(bool present) {
  watcher_present = present;
  if (!present) {
    // The indicator falls back to the status icon on its own.
    stop_tray_check();
    return;
  }
  // Already connected: nothing to do.
  if (!indicator_connected()) schedule_tray_check();
}

void GtkShell::Impl::indicator_connection_changed(bool connected) {
  // Losing the connection starts nothing here; the name watch handles a watcher that goes away.
  if (!connected) return;
  PDX_LOG(Debug, kTarget, "tray registered with the StatusNotifier watcher");
  // A later failure is warned of again.
  tray_rebuild_warned = false;
  stop_tray_check();
}

void GtkShell::Impl::stop_tray_check() {
  // Clears a pending check and returns the wait to the first one.
  if (tray_check) g_source_remove(tray_check);
  tray_check = 0;
  tray_check_seconds = kTrayCheckFirstSeconds;
}

void GtkShell::Impl::schedule_tray_check() {
  // At most one check is pending; later requests keep the pending one and its wait.
  if (tray_check) return;
  tray_check = g_timeout_add_seconds(tray_check_seconds, on_tray_check, this);
  tray_check_seconds = std::min(tray_check_seconds * 2, kTrayCheckLastSeconds);
}

void GtkShell::Impl::check_tray() {
  // The source removes itself on return, so the id is cleared first.
  tray_check = 0;
  if (!tray_bus) {
    keep_tray_registered();
    return;
  }
  // No watcher, or already registered: the checks stop without a new one.
  if (!watcher_present || indicator_connected()) return;
  if (!tray_rebuild_warned)
    PDX_LOG(Warn, kTarget, "tray not registered with the StatusNotifier watcher: building it again");
  else
    PDX_LOG(Debug, kTarget, "tray still not registered with the StatusNotifier watcher: building it again");
  tray_rebuild_warned = true;
  drop_indicator();
  make_indicator();
  schedule_tray_check();
}

void GtkShell::Impl::stop_tray_watch() {
  if (tray_bus_cancel) g_cancellable_cancel(tray_bus_cancel.get());
  // The name watch ends, and with it any later appeared or vanished calls.
  if (watcher_watch) g_bus_unwatch_name(watcher_watch);
  watcher_watch = 0;
  stop_tray_check();
}

// -------------------------------------------------------------------------------------------------

bool automation_requested(const std::vector<std::string>& args) {
  // An argument matches only when it is exactly "--automation".
  return std::find(args.begin(), args.end(), "--automation") != args.end();
}

GtkShell::GtkShell() = default;

GtkShell::~GtkShell() = default;

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::build(AppContext context, base::Runtime& runtime,
                                                                      GtkShellOptions options) {
  // The constructor is private to the class, hence new and not make_unique.
  std::unique_ptr<GtkShell> shell(new GtkShell());
  shell->impl_ = std::make_unique<Impl>(std::move(context), runtime, std::move(options));
  auto& impl = *shell->impl_;
  // Set before anything can call back into the shell.
  impl.self = shell.get();
  const auto& config = impl.context.config;

  // The facilities, in their fixed order. First the single instance: a second launch hands
  // itself over and ends here.
  if (impl.options.single_instance) {
    // The runtime folder comes from the options or, when that is empty, from
    // private_runtime_folder; its error becomes the acquire failure.
    auto folder = impl.options.runtime_folder.empty() ? private_runtime_folder()
                                                      : std::expected<std::string, std::string>(impl.options.runtime_folder);
    HandOver launch{impl.options.args, impl.options.cwd};
    // Falls back to the process's working folder; if getcwd fails, the field stays empty.
    if (launch.cwd.empty()) {
      char buf[4096];
      if (::getcwd(buf, sizeof buf)) launch.cwd = buf;
    }
    auto outcome = folder ? SingleInstance::acquire(config.identifier, *folder, launch)
                          : std::expected<SingleInstance::Outcome, std::string>(std::unexpected(folder.error()));
    // Without the lock the shell warns and runs without single-instance handling.
    if (!outcome) {
      PDX_LOG(Warn, kTarget, "single-instance lock unavailable", {"error", outcome.error()});
    } else if (auto* handed = std::get_if<SingleInstance::HandedOver>(&*outcome)) {
      if (handed->delivered) {
        PDX_LOG(Info, kTarget, "handed the launch to the running instance");
      } else {
        PDX_LOG(Warn, kTarget, "the running instance did not take the launch");
      }
      // Flushed by hand, since _exit skips destructors and stdio flushing.
      std::fflush(nullptr);
      ::_exit(0);
    } else {
      impl.single = std::move(std::get<std::unique_ptr<SingleInstance>>(*outcome));
    }
  }

  // Start at login.
  if (auto exe = current_executable()) {
    // The entry is named after the product name and starts the current executable.
    impl.autostart.emplace(impl.options.autostart_folder.empty() ? autostart_folder() : impl.options.autostart_folder,
                           config.product_name, *exe);
  } else {
    impl.autostart_error = exe.error();
  }

  // Notifications (the URL opener is ready as constructed).
  impl.notifications_ready = notify_is_initted() || notify_init(config.product_name.c_str());

  // The saved window positions (the updater's settings travel in the configuration).
  impl.window_state.load();

  // A second launch has already left before this, so it never opens the display.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  // A malformed default icon leaves this null, and windows then get no icon.
  impl.icon = pixbuf_of(impl.context.default_window_icon);

  {
    // The page's memory hardly moves, so its web process measures its footprint every five
    // minutes instead of WebKit's thirty seconds: each measurement reads the whole of
    // /proc/self/smaps, the largest part of what the page costs while the window is hidden.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kPageMemoryPollSeconds);
    impl.web_context.reset(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr)));
    webkit_memory_pressure_settings_free(memory);
  }
  // The scheme handler gets a pointer to impl, which lives as long as the shell.
  webkit_web_context_register_uri_scheme(impl.web_context.get(), kAppScheme.data(), on_scheme_request, &impl, nullptr);
  if (impl.options.automation) {
    webkit_web_context_set_automation_allowed(impl.web_context.get(), TRUE);
    g_signal_connect(impl.web_context.get(), "automation-started", G_CALLBACK(on_automation_started), &impl);
  }

  if (impl.single) {
    // Second launches arrive on the listener's thread and are posted to the main queue. Until the
    // start-up hook has run they are held; afterwards they are handed over at once.
    std::weak_ptr<MainQueue> weak_queue = impl.queue;
    Impl* p = &impl;
    impl.single->start([weak_queue, p](HandOver h) {
      auto q = weak_queue.lock();
      if (!q) return;
      q->post([p, h = std::move(h)]() mutable {
        if (p->ready_for_handovers)
          p->hand_over(std::move(h));
        else
          p->held_handovers.push_back(std::move(h));
      });
    });
  }
  return shell;
}

int GtkShell::run(RunEventHandler handler) {
  auto& impl = *impl_;
  // The thread calling run becomes the main thread, whatever thread built the shell.
  impl.main_id = std::this_thread::get_id();
  impl.run_handler = std::move(handler);
  impl.loop.reset(g_main_loop_new(nullptr, FALSE));
  // SIGTERM and SIGHUP both ask for a normal exit with code 0.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->request_exit(0, false);
    return G_SOURCE_CONTINUE;
  };
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &impl);
  const guint sighup = g_unix_signal_add(SIGHUP, on_signal, &impl);

  // Creates every window marked for creation, then runs the setup hook. A failing hook prints its
  // error and stops the loop, and run then returns 1. Otherwise the Ready event is sent and the
  // held second launches are handed over in arrival order.
  auto on_ready = [](gpointer data) -> gboolean {
    auto& impl = *static_cast<Impl*>(data);
    for (const auto& w : impl.context.config.windows) {
      if (w.create) impl.create_window(w);
    }
    if (auto hook = impl.self->setup_hook()) {
      if (auto r = hook(*impl.self); !r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        impl.setup_failed = true;
        impl.exiting = true;
        g_main_loop_quit(impl.loop.get());
        return G_SOURCE_REMOVE;
      }
    }
    if (impl.run_handler) impl.run_handler(*impl.self, RunEvent{RunEvent::Kind::Ready, 0, false});
    impl.ready_for_handovers = true;
    for (auto& h : std::exchange(impl.held_handovers, {})) impl.hand_over(std::move(h));
    return G_SOURCE_REMOVE;
  };
  // Runs once the loop starts.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_ready, &impl, nullptr);

  impl.loop_running = true;
  // An exit asked for before this skips the loop entirely.
  if (!impl.exiting) g_main_loop_run(impl.loop.get());
  impl.loop_running = false;
  g_source_remove(sigterm);
  g_source_remove(sighup);
  // After a failed setup, run returns 1 without saving window state, sending Exit or releasing the
  // single-instance lock.
  if (impl.setup_failed) {
    impl.queue->close();
    return 1;
  }

  // On the main thread, so the save runs now, not queued.
  if (auto r = save_window_state(); !r) PDX_LOG(Warn, kTarget, "window state not saved", {"error", r.error()});
  if (impl.run_handler) impl.run_handler(*this, RunEvent{RunEvent::Kind::Exit, impl.exit_code, impl.restart});
  impl.queue->close();
  // The socket goes with the loop (the process ends without running destructors); a restart's
  // new process must also find the lock free, or it would hand itself back to us.
  if (impl.single) impl.single->release();
  if (!impl.restart) return impl.exit_code;

  // The new process gets the same arguments. A failed restart is logged, and the exit code is 0
  // either way.
  if (auto exe = current_executable()) {
    std::vector<std::string> argv{*exe};
    argv.insert(argv.end(), impl.options.args.begin(), impl.options.args.end());
    if (auto pid = spawn_detached(*exe, argv, false); !pid)
      PDX_LOG(Error, kTarget, "restart failed", {"error", pid.error()});
  } else {
    PDX_LOG(Error, kTarget, "restart failed", {"error", exe.error()});
  }
  return 0;
}

void GtkShell::call_page_function(std::string_view label, std::string body, nlohmann::json args,
                                  std::function<void(std::expected<std::string, std::string>)> done) {
  // Main thread only, as the window map has no lock. A missing window calls done at once with the
  // error.
  auto* w = impl_->find(label);
  if (!w) return done(std::unexpected(no_window(label)));
  // done lives on the heap until the async callback takes it back.
  auto* cb = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, variant_of_args(args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> f(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        const GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
        const GErrorPtr owned_error(error);
        if (!value) return (*f)(std::unexpected(std::string(error ? error->message : "script failed")));
        // The result's JSON text, or "null" when it cannot be serialized.
        const GMallocPtr<char> json(jsc_value_to_json(value.get(), 0));
        (*f)(std::string(json ? json.get() : "null"));
      },
      cb);
}

const SingleInstance* GtkShell::single_instance() const { return impl_->single.get(); }
// True while a status icon exists.
bool GtkShell::tray_uses_fallback() const { return impl_->status_icon != nullptr; }
const AppContext& GtkShell::context() const { return impl_->context; }
base::Runtime& GtkShell::runtime() { return impl_->runtime; }
// Usable from any thread, through the label set.
bool GtkShell::has_window(std::string_view label) const { return impl_->label_known(label); }

ShellResult GtkShell::show_window(std::string_view label) {
  return impl_->on_window(label, [](Impl::Window& w) -> ShellResult {
    gtk_widget_show(w.window);
    return {};
  });
}

ShellResult GtkShell::hide_window(std::string_view label) {
  return impl_->on_window(label, [impl = impl_.get()](Impl::Window& w) -> ShellResult {
    // The position is noted only while the window is visible.
    if (gtk_widget_get_visible(w.window)) impl->remember_position(w);
    gtk_widget_hide(w.window);
    return {};
  });
}

ShellResult GtkShell::focus_window(std::string_view label) {
  return impl_->on_window(label, [](Impl::Window& w) -> ShellResult {
    // Raises the window, then gives the view keyboard focus.
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    return {};
  });
}

ShellResult GtkShell::set_window_position(std::string_view label, WindowPosition position) {
  return impl_->on_window(label, [position](Impl::Window& w) -> ShellResult {
    gtk_window_move(GTK_WINDOW(w.window), position.x, position.y);
    return {};
  });
}

std::expected<WindowPosition, std::string> GtkShell::window_position(std::string_view label) const {
  // GTK state is read on the main thread only; other threads get an error rather than a queued
  // read.
  if (!impl_->is_main()) return std::unexpected(std::string("window positions are read on the main thread"));
  auto* w = impl_->find(label);
  if (!w) return std::unexpected(no_window(label));
  WindowPosition p;
  gtk_window_get_position(GTK_WINDOW(w->window), &p.x, &p.y);
  return p;
}

std::expected<bool, std::string> GtkShell::is_window_visible(std::string_view label) const {
  if (!impl_->is_main()) return std::unexpected(std::string("window states are read on the main thread"));
  auto* w = impl_->find(label);
  if (!w) return std::unexpected(no_window(label));
  return static_cast<bool>(gtk_widget_get_visible(w->window));
}

ShellResult GtkShell::on_window_event(std::string_view label, WindowEventHandler handler) {
  // Off the main thread the handler is added later, from the queue.
  return impl_->on_window(label, [handler = std::move(handler)](Impl::Window& w) -> ShellResult {
    w.handlers.push_back(handler);
    return {};
  });
}

ShellResult GtkShell::restore_window_state(std::string_view label) {
  return impl_->on_window(label, [impl = impl_.get()](Impl::Window& w) -> ShellResult {
    // Nothing is moved without a saved position, or when the window's current size placed there
    // would not show 32 x 32 pixels on some monitor.
    const auto saved = impl->window_state.position(w.label);
    if (!saved) return {};
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    if (!impl->on_a_monitor(saved->x, saved->y, width, height)) return {};
    gtk_window_move(GTK_WINDOW(w.window), saved->x, saved->y);
    return {};
  });
}

ShellResult GtkShell::save_window_state() {
  return impl_->on_main([impl = impl_.get()]() -> ShellResult {
    // Visible windows refresh their positions first; hidden ones keep the position last noted.
    for (auto& [label, w] : impl->windows) {
      if (gtk_widget_get_visible(w->window)) impl->remember_position(*w);
    }
    return impl->window_state.save();
  });
}

ShellResult GtkShell::emit(std::string_view event, std::string payload_json) {
  return impl_->on_main([impl = impl_.get(), e = std::string(event), p = std::move(payload_json)]() -> ShellResult {
    impl->emit_to_pages(e, p);
    return {};
  });
}

// Always queues, even on the main thread, so fn runs later from the loop, never inline.
void GtkShell::run_on_main_thread(std::function<void()> fn) { impl_->queue->post(std::move(fn)); }

bool GtkShell::is_main_thread() const { return impl_->is_main(); }

void GtkShell::exit(int code) {
  (void)impl_->on_main([impl = impl_.get(), code]() -> ShellResult {
    impl->request_exit(code, false);
    return {};
  });
}

void GtkShell::restart() {
  (void)impl_->on_main([impl = impl_.get()]() -> ShellResult {
    impl->request_exit(0, true);
    return {};
  });
}

std::expected<MenuItem, std::string> GtkShell::create_menu_item(std::string id, std::string text) {
  // The item is sunk and kept under its id; an item with the same id replaces the kept one. Off
  // the main thread, the MenuItem is returned before the item exists.
  auto r = impl_->on_main([impl = impl_.get(), id, text = std::move(text)]() -> ShellResult {
    // A plain label: no mnemonic and no keyboard accelerator.
    GObjectPtr<GtkWidget> item(GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new_with_label(text.c_str()))));
    g_object_set_data_full(G_OBJECT(item.get()), "pdx-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(item.get(), "activate", G_CALLBACK(on_menu_item_activate), impl);
    gtk_widget_show(item.get());
    impl->menu_items.insert_or_assign(id, std::move(item));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return MenuItem(this, std::move(id));
}

ShellResult GtkShell::set_menu_item_text(std::string_view id, std::string text) {
  return impl_->on_main([impl = impl_.get(), id = std::string(id), text = std::move(text)]() -> ShellResult {
    const auto it = impl->menu_items.find(id);
    // Unknown ids fail on the main thread; from other threads the failure is dropped.
    if (it == impl->menu_items.end()) return std::unexpected(fmt::format("menu item not found: {}", id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.get()), text.c_str());
    return {};
  });
}

// Builds the menu from items already created, stores the handlers and icon, writes the icon as a
// PNG (mode 0600) to the runtime folder for StatusNotifier hosts, then makes the indicator and
// starts the registration watch. It fails while an indicator exists, and it fails on an unknown
// item before any state changes.
ShellResult GtkShell::build_tray(TrayIconSpec spec, MenuEventHandler on_menu, TrayEventHandler on_icon) {
  return impl_->on_main([impl = impl_.get(), spec = std::move(spec), on_menu = std::move(on_menu),
                         on_icon = std::move(on_icon)]() -> ShellResult {
    if (impl->indicator) return std::unexpected(std::string("the tray icon exists already"));
    GObjectPtr<GtkWidget> menu(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (const auto& item : spec.menu) {
      const auto it = impl->menu_items.find(item.id());
      if (it == impl->menu_items.end()) return std::unexpected(fmt::format("menu item not found: {}", item.id()));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), it->second.get());
    }
    gtk_widget_show_all(menu.get());
    impl->menu = std::move(menu);
    impl->on_menu = on_menu;
    impl->on_icon = on_icon;
    impl->menu_on_left_click = spec.menu_on_left_click;
    // An invalid spec icon leaves the current icon in place.
    if (spec.icon) {
      if (auto pb = pixbuf_of(*spec.icon)) impl->icon = std::move(pb);
    }

    // StatusNotifier hosts take an icon file.
    std::string icon_path;
    auto folder = impl->options.runtime_folder.empty()
                      ? private_runtime_folder()
                      : std::expected<std::string, std::string>(impl->options.runtime_folder);
    if (folder && impl->icon) {
      gchar* png = nullptr;
      gsize len = 0;
      const bool saved = gdk_pixbuf_save_to_buffer(impl->icon.get(), &png, &len, "png", nullptr, nullptr);
      const GMallocPtr<gchar> owned_png(png);
      if (saved) {
        const auto path = fmt::format("{}/{}-tray.png", *folder, impl->context.config.identifier);
        // A failed write leaves the indicator without an icon file.
        if (write_file_atomically(path, std::string_view(png, len), 0600)) icon_path = path;
      }
    }
    impl->tray_icon_path = std::move(icon_path);
    impl->tray_title = spec.title;
    impl->make_indicator();
    impl->keep_tray_registered();
    // The tooltip reaches the fallback icon only when the fallback is active at this point.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (impl->status_icon && spec.tooltip)
      gtk_status_icon_set_tooltip_text(impl->status_icon.get(), spec.tooltip->c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {};
  });
}

ShellResult GtkShell::show_notification(std::string title, std::string body) {
  // The title is passed as it is; only the body is escaped as markup.
  return impl_->on_main([impl = impl_.get(), title = std::move(title), body = std::move(body)]() -> ShellResult {
    if (!impl->notifications_ready) return std::unexpected(std::string("notifications are not available"));
    // The body is markup for the notification server: names chosen by phones are escaped.
    const GMallocPtr<gchar> escaped(g_markup_escape_text(body.c_str(), -1));
    const GObjectPtr<NotifyNotification> n(notify_notification_new(title.c_str(), escaped.get(), nullptr));
    if (impl->icon) notify_notification_set_image_from_pixbuf(n.get(), impl->icon.get());
    GError* error = nullptr;
    const bool shown = notify_notification_show(n.get(), &error);
    const GErrorPtr owned_error(error);
    if (shown) return {};
    return std::unexpected(std::string(error ? error->message : "the notification could not be shown"));
  });
}

ShellResult GtkShell::enable_autostart() {
  // File operations only, so these run on the calling thread without queueing.
  if (!impl_->autostart) return std::unexpected(impl_->autostart_error);
  return impl_->autostart->enable();
}

ShellResult GtkShell::disable_autostart() {
  if (!impl_->autostart) return std::unexpected(impl_->autostart_error);
  return impl_->autostart->disable();
}

std::expected<bool, std::string> GtkShell::is_autostart_enabled() {
  if (!impl_->autostart) return std::unexpected(impl_->autostart_error);
  return impl_->autostart->is_enabled();
}

// Passed straight to the URL opener, on the calling thread.
ShellResult GtkShell::open_url(std::string_view url) { return impl_->opener.open(url); }

}  // namespace pordavix::desktop
