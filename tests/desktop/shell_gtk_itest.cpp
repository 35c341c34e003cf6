// link: pordavix_desktop_shell_gtk pordavix_test_fixture_assets
// The GTK and WebKitGTK shell in a real display (Xvfb) with a private session bus: the fixture page
// served from the application's scheme, commands and their errors through the page bridge, events
// to the page, the opener gate, the close request, navigation elsewhere, notifications through a
// fake notification server, the tray with and without a StatusNotifier watcher (also when the bus
// or the watcher's name is answered in another order, and a watcher that never takes the tray),
// the exit on SIGTERM and SIGHUP, and restart.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/unique_fd.hpp"
#include "desktop/shell/gtk/gtk_shell.hpp"
#include "desktop/shell/single_instance.hpp"
#include "support/main_loop.hpp"
#include "support/shell_display.hpp"
#include "support/shell_temp_folder.hpp"
#include "support/shell_test_commands.hpp"
#include "support/wait.hpp"

namespace pordavix::desktop {
const AssetTable& test_fixture_assets();
}

using namespace pordavix;
using namespace pordavix::desktop;
using nlohmann::json;
using test_support::pump_until;
using test_support::read_text;
using test_support::ShellTempFolder;
using test_support::write_text;

namespace {

constexpr const char* kRestartMarker = "PDX_SHELL_TEST_RESTART_MARKER";
constexpr const char* kRestartFolder = "PDX_SHELL_TEST_RESTART_FOLDER";
constexpr const char* kSecondLaunch = "PDX_SHELL_TEST_SECOND_LAUNCH_FOLDER";

// Reads one line from a FIFO opened for reading beforehand, waiting at most `seconds`.
std::optional<std::string> read_fifo_line(int fd, int seconds) {
  std::string got;
  const pordavix::test::Deadline deadline(std::chrono::seconds{seconds});
  while (got.find('\n') == std::string::npos) {
    if (deadline.passed()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.left().count())) <= 0) return std::nullopt;
    char buf[512];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n == 0) {
      // Writer gone without a full line: wait for the next one.
      pollfd q{fd, POLLIN, 0};
      ::poll(&q, 1, 20);
    }
  }
  return got.substr(0, got.find('\n'));
}

// A bus service of the test's own (a Python script) on the private bus, once it said "ready";
// stopped when it goes. `out` is the read end of its standard output.
struct BusService {
  pid_t pid = -1;
  base::UniqueFd out;
  BusService() = default;
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;
  ~BusService() {
    if (pid > 0) (void)pordavix::test::stop_child(pid);
  }
};

// Starts `script` and waits for its "ready"; false if it does not come.
bool start_bus_service(const std::filesystem::path& script, BusService& service) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  service.out.reset(out[0]);
  base::UniqueFd write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  char python[] = "/usr/bin/python3";
  std::string script_arg = script;
  char* argv[] = {python, script_arg.data(), nullptr};
  const int spawned = ::posix_spawn(&service.pid, python, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    service.pid = -1;
    return false;
  }
  write_end.reset();  // the service has its copy
  return read_fifo_line(service.out.get(), 20) == "ready";
}

// The tests run in this process so far: GLib keeps one session bus connection per process.
int g_tests_run = 0;

// Starts a session bus daemon of the test's own at `address` and waits until it listens.
bool start_session_bus(const std::string& address, BusService& bus) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  bus.out.reset(out[0]);
  base::UniqueFd write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--address=" + address, "--print-address=1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawnp(&bus.pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    bus.pid = -1;
    return false;
  }
  write_end.reset();
  return read_fifo_line(bus.out.get(), 20).has_value();
}

class ShellGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    ++g_tests_run;
    ::mkdir((dir / "run").c_str(), 0700);
    launcher_fifo = dir / "opened";
    ASSERT_EQ(::mkfifo(launcher_fifo.c_str(), 0600), 0);
    write_text(dir / "launcher", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + launcher_fifo + "'\n");
    ASSERT_EQ(::chmod((dir / "launcher").c_str(), 0700), 0);
    make_shell({});
  }

  void make_shell(std::vector<std::string> args, SecondInstanceHandler on_second = nullptr) {
    shell.reset();
    auto ctx = app_context(AssetStore(test_fixture_assets()));
    ASSERT_TRUE(ctx) << ctx.error();
    GtkShellOptions o;
    o.args = std::move(args);
    o.runtime_folder = dir / "run";
    o.state_folder = dir / "state";
    o.autostart_folder = dir / "autostart";
    o.url_launcher = dir / "launcher";
    o.on_second_instance = std::move(on_second);
    auto built = GtkShell::build(std::move(*ctx), runtime, std::move(o));
    ASSERT_TRUE(built) << built.error();
    shell = std::move(*built);
    loads = 0;
    shell->set_command_handler([this](Shell& s, CommandCall& c) { return commands(s, c); });
  }

  // The tray with the window's icon and a menu of one item, Quit.
  [[nodiscard]] ShellResult build_quit_tray() {
    auto quit = shell->create_menu_item("quit", "Quit");
    if (!quit) return std::unexpected(quit.error());
    TrayIconSpec spec;
    spec.menu = {*quit};
    spec.icon = shell->context().default_window_icon;
    return shell->build_tray(spec, nullptr, nullptr);
  }

  bool commands(Shell& s, CommandCall& call) {
    if (call.name == "fixture_loaded") {
      loaded = call.args;
      ++loads;
      call.responder.resolve(json(nullptr));
      if (loads == 1 && steps) {
        s.run_on_main_thread([this] {
          steps();
          if (exit_after_steps) shell->exit(0);
        });
      }
      return true;
    }
    if (call.name == "event_seen") {
      events_seen.push_back(call.args);
      call.responder.resolve(json(nullptr));
      return true;
    }
    return test_support::test_commands(s, call);
  }

  // Runs the loop until the steps are done (or a minute has passed).
  int run(RunEventHandler handler = nullptr) {
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer p) -> gboolean {
          ADD_FAILURE() << "the test timed out";
          static_cast<GtkShell*>(p)->exit(99);
          return G_SOURCE_REMOVE;
        },
        shell.get());
    const int code = shell->run(std::move(handler));
    g_source_remove(guard);
    return code;
  }

  // Calls an async function in the page and returns its result's JSON text.
  std::string page(const std::string& body, json args = json::object()) {
    std::optional<std::expected<std::string, std::string>> r;
    shell->call_page_function("settings", body, std::move(args), [&](auto v) { r = std::move(v); });
    if (!pump_until([&] { return r.has_value(); })) return "<no result>";
    return *r ? **r : "<error: " + r->error() + ">";
  }

  // A page call of a command through the page's own wrapper: {"ok":...} as the page writes it
  // (the page writes the text: objects returned from scripts do not keep their key order).
  std::string call(const std::string& cmd, const json& args = json::object()) {
    const auto text = json::parse(
        page("return JSON.stringify(await fixture.call(cmd, JSON.parse(args)));", {{"cmd", cmd}, {"args", args.dump()}}),
        nullptr, false);
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  bool visible() { return shell->is_window_visible("settings").value_or(false); }

  ShellTempFolder dir;
  std::string launcher_fifo;
  base::Runtime runtime{2, 2, "gtk-test"};
  std::unique_ptr<GtkShell> shell;
  std::optional<json> loaded;
  int loads = 0;
  std::vector<json> events_seen;
  std::function<void()> steps;
  bool exit_after_steps = true;
};

GtkWindow* settings_toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_title(w) && std::string_view(gtk_window_get_title(w)) == "Pordavix") found = w;
  }
  g_list_free(all);
  return found;
}

}  // namespace

TEST_F(ShellGtk, PageLoadsFromTheSchemeWithItsModuleScriptAndStylesheet) {
  steps = [&] {
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["url"], "pordavix://localhost/index.html");
    EXPECT_EQ((*loaded)["secure"], true);
    EXPECT_FALSE(visible()) << "the window starts hidden";
    EXPECT_EQ(page("return fixture.styled();"), R"x("rgb(8, 124, 112)")x");
    struct Case {
      const char* path;
      int status;
      const char* type;
    };
    for (const auto& c : {Case{"/assets/app.js", 200, "text/javascript"}, Case{"/assets/style.css", 200, "text/css"},
                          Case{"/data/Notes.txt", 200, "text/plain"}, Case{"/", 200, "text/html"},
                          Case{"/missing.js", 404, nullptr}, Case{"/INDEX.html", 404, nullptr},
                          Case{"/data/notes.txt", 404, nullptr}, Case{"/assets/", 404, nullptr},
                          Case{"/data/Notes%2Etxt", 200, "text/plain"}, Case{"/%zz", 404, nullptr},
                          Case{"/index.html?x=1", 200, "text/html"}}) {
      SCOPED_TRACE(c.path);
      const auto info = json::parse(page("return await fixture.fetchInfo(path);", {{"path", c.path}}), nullptr, false);
      ASSERT_TRUE(info.is_object()) << info;
      EXPECT_EQ(info["status"], c.status);
      if (c.type) {
        EXPECT_EQ(info["contentType"], c.type);
      }
    }
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(loads, 1);
}

TEST_F(ShellGtk, CommandsRoundTripAndErrorTextsArriveUnchanged) {
  const std::string text = "invalid args `allow` for command `decide_pairing`: type must be boolean, but is string \"ü\"\n";
  steps = [&] {
    EXPECT_EQ(call("echo", {{"b", 1}, {"a", "x"}}), R"({"ok":true,"value":{"a":"x","b":1}})");
    EXPECT_EQ(call("later"), R"({"ok":true,"value":{"z":1,"a":2}})");
    EXPECT_EQ(json::parse(call("fail", {{"text", text}})), (json{{"ok", false}, {"error", text}, {"type", "string"}}));
    EXPECT_EQ(json::parse(call("nope"))["error"], "Command nope not found");
    EXPECT_EQ(json::parse(call("Echo"))["error"], "Command Echo not found");
    EXPECT_EQ(json::parse(call("plugin:window|close"))["error"], "operation window:close is not allowed");
    EXPECT_EQ(json::parse(call("plugin:notification|notify"))["error"], "operation notification:notify is not allowed");
    EXPECT_EQ(call("plugin:app|version"), R"({"ok":true,"value":"0.1.8"})");
    // The global script interface reaches the same commands.
    EXPECT_EQ(page("return await window.__PORDAVIX__.core.invoke('echo', {q: 1});"), R"({"q":1})");
  };
  EXPECT_EQ(run(), 0);
}

TEST_F(ShellGtk, EventsEmittedFromAnyThreadReachThePageAsData) {
  const std::string payload = R"({"type":"pair_requested","request_id":"r1","device_name":"');alert(1);//\"<b>","peer_ip":"Bluetooth"})";
  steps = [&] {
    base::asio::post(runtime.executor(), [this, payload] { (void)shell->emit("agent://event", payload); });
    ASSERT_TRUE(pump_until([&] { return !events_seen.empty(); }));
    EXPECT_EQ(events_seen[0]["event"], "agent://event");
    EXPECT_EQ(events_seen[0]["type"], "string");
    EXPECT_EQ(events_seen[0]["payload"], payload);
    // The global script interface's listeners get the parsed payload.
    EXPECT_EQ(page(R"(
      const seen = new Promise((resolve) => {
        window.__PORDAVIX__.core.listen('test://ping', (e) => resolve(e.payload));
      });
      await window.__PORDAVIX__.core.emit('test://ping', {n: 5});
      return await seen;)"),
              R"({"n":5})");
  };
  EXPECT_EQ(run(), 0);
}

TEST_F(ShellGtk, OpenerRefusesFileUrlsAndOpensWebAddresses) {
  const int fifo = ::open(launcher_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  steps = [&] {
    EXPECT_EQ(json::parse(call("open_url", {{"url", "file:///etc/passwd"}}))["error"],
              "opening \"file:\" is not allowed");
    EXPECT_EQ(json::parse(call("plugin:opener|open_url", {{"url", "file:///tmp/x"}}))["ok"], false);
    EXPECT_EQ(page("try { await window.__PORDAVIX__.opener.openUrl('file:///etc'); return 'opened'; }"
                   " catch (e) { return e; }"),
              R"("opening \"file:\" is not allowed")");
    EXPECT_EQ(call("open_url", {{"url", "https://pordavix.app/download"}}), R"({"ok":true,"value":null})");
  };
  EXPECT_EQ(run(), 0);
  // Only the web address reached the launcher.
  EXPECT_EQ(read_fifo_line(fifo, 20), "https://pordavix.app/download");
  ::close(fifo);
}

TEST_F(ShellGtk, CloseRequestHidesTheWindowAndKeepsItsPage) {
  steps = [&] {
    ASSERT_TRUE(shell->on_window_event("settings", [](Shell& s, std::string_view label, WindowEvent& e) {
      if (e.kind != WindowEvent::Kind::CloseRequested) return;
      e.prevent_close();
      (void)s.hide_window(label);
    }));
    ASSERT_TRUE(shell->show_window("settings"));
    ASSERT_TRUE(shell->focus_window("settings"));
    ASSERT_TRUE(pump_until([&] { return visible(); }));
    auto* window = settings_toplevel();
    ASSERT_NE(window, nullptr);
    gtk_window_close(window);
    ASSERT_TRUE(pump_until([&] { return !visible(); }));
    EXPECT_TRUE(shell->has_window("settings"));
    // The same page lives on: no reload.
    EXPECT_EQ(page("return location.href;"), R"("pordavix://localhost/index.html")");
    EXPECT_EQ(loads, 1);
    // The position was stored, and nothing else.
    const auto state = json::parse(read_text(dir / "state/.window-state.json"), nullptr, false);
    ASSERT_TRUE(state.is_object()) << state;
    ASSERT_TRUE(state.contains("settings"));
    EXPECT_EQ(state["settings"].size(), 2u);
    EXPECT_TRUE(state["settings"]["x"].is_number_integer());
    EXPECT_TRUE(state["settings"]["y"].is_number_integer());
    ASSERT_TRUE(shell->show_window("settings"));
    EXPECT_TRUE(visible());
  };
  EXPECT_EQ(run(), 0);
}

TEST_F(ShellGtk, NavigationToOtherOriginsIsRefused) {
  base::log::ScopedCapture capture;
  steps = [&] {
    page("location.href = 'https://example.invalid/account?code=secret'; return 1;");
    ASSERT_TRUE(pump_until([&] { return !capture->with_message("navigation refused").empty(); }));
    // The log names the address by scheme and host: a path or a query may carry a secret.
    EXPECT_EQ(capture->with_message("navigation refused").front().fields["uri"], "https://example.invalid");
    EXPECT_EQ(page("return location.href;"), R"("pordavix://localhost/index.html")");
    EXPECT_EQ(page("return window.open('https://example.invalid/') === null;"), "true");
    EXPECT_EQ(loads, 1);
  };
  EXPECT_EQ(run(), 0);
}

TEST_F(ShellGtk, NotificationsEscapeTheBodyAsMarkup) {
  // A notification server of our own on the private bus records what it is sent.
  const auto script = dir / "notifications.py";
  write_text(script, R"PY(import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

class Server(dbus.service.Object):
    @dbus.service.method('org.freedesktop.Notifications', in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        print('%s|%s|%s' % (app, summary, body), flush=True)
        return 1
    @dbus.service.method('org.freedesktop.Notifications', out_signature='as')
    def GetCapabilities(self):
        return ['body', 'body-markup']
    @dbus.service.method('org.freedesktop.Notifications', out_signature='ssss')
    def GetServerInformation(self):
        return ('fake', 'pordavix', '1', '1.2')
    @dbus.service.method('org.freedesktop.Notifications', in_signature='u')
    def CloseNotification(self, id):
        pass

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName('org.freedesktop.Notifications', bus)
Server(bus, '/org/freedesktop/Notifications')
print('ready', flush=True)
GLib.MainLoop().run()
)PY");
  BusService server;
  ASSERT_TRUE(start_bus_service(script, server));

  steps = [&] {
    EXPECT_TRUE(shell->show_notification("Pordavix", "<b>Pixel</b> & \"Co\" reconnected."));
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_fifo_line(server.out.get(), 20),
            "Pordavix|Pordavix|&lt;b&gt;Pixel&lt;/b&gt; &amp; &quot;Co&quot; reconnected.");
}

TEST_F(ShellGtk, TrayShowsAsStatusIconWhereNoStatusNotifierHostRuns) {
  steps = [&] {
    auto open = shell->create_menu_item("open_settings", "Open Settings");
    auto quit = shell->create_menu_item("quit", "Quit");
    ASSERT_TRUE(open && quit);
    TrayIconSpec spec;
    spec.menu = {*open, *quit};
    spec.icon = shell->context().default_window_icon;
    spec.menu_on_left_click = false;
    ASSERT_TRUE(shell->build_tray(spec, nullptr, nullptr));
    EXPECT_FALSE(shell->build_tray(spec, nullptr, nullptr)) << "one tray icon";
    // The private bus has no StatusNotifier watcher: our own status icon stands in.
    EXPECT_TRUE(pump_until([&] { return shell->tray_uses_fallback(); }));
    EXPECT_TRUE(open->set_text("Einstellungen öffnen"));
    EXPECT_EQ(shell->set_menu_item_text("missing", "x").error(), "menu item not found: missing");
  };
  EXPECT_EQ(run(), 0);
}

namespace {

// The status icons alive in this process: each has an X11 tray window of its own while it lives.
int status_icon_windows() {
  GList* all = gtk_window_list_toplevels();
  int n = 0;
  for (GList* l = all; l; l = l->next) n += std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GtkTrayIcon";
  g_list_free(all);
  return n;
}

// A StatusNotifier watcher of our own on the private bus: it prints each registration, "registered
// <sender> <item>".
constexpr const char* kWatcherScript = R"PY(import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

class Watcher(dbus.service.Object):
    @dbus.service.method('org.kde.StatusNotifierWatcher', in_signature='s', out_signature='',
                         sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        print('registered', sender, service, flush=True)

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
Watcher(bus, '/StatusNotifierWatcher')
name = dbus.service.BusName('org.kde.StatusNotifierWatcher', bus)
print('ready', flush=True)
GLib.MainLoop().run()
)PY";

// Takes what `fd` has to read now into `got`; true once it holds a whole line.
bool line_arrived(int fd, std::string& got) {
  pollfd p{fd, POLLIN, 0};
  char buf[512];
  if (::poll(&p, 1, 0) == 1) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got.find('\n') != std::string::npos;
}

// The indicator library's own look-ups, in the order a busy machine may answer them. The library
// asks GLib for the session bus and watches the watcher's bus name, two requests answered each
// on its own; its calls reach this executable's definitions below, which pass them on to GLib.
// When a test sets `hold_next_bus`, the answer to the library's next bus look-up is held back
// until its watch has reported the watcher. While `never_reach_watcher` is set, the library's
// proxies for the watcher are never made: its indicators never connect to a watcher that runs.
struct HeldAnswer {
  GAsyncReadyCallback callback;
  gpointer data;
  GAsyncResult* result;  // a reference of ours
};
struct IndicatorLookups {
  bool hold_next_bus = false;
  bool watcher_reported = false;
  std::optional<HeldAnswer> held;
  bool never_reach_watcher = false;
  // Never answered; kept so that what the library waits with stays reachable.
  std::vector<HeldAnswer> never_answered;
};
IndicatorLookups g_lookups;

bool from_indicator_library(const void* code) {
  Dl_info info{};
  return ::dladdr(code, &info) != 0 && info.dli_fname &&
         std::string_view(info.dli_fname).find("libayatana-appindicator") != std::string_view::npos;
}

struct Watch {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer data;
  GDestroyNotify free_data;
};

void answer(const HeldAnswer& held) {
  held.callback(nullptr, held.result, held.data);
  g_object_unref(held.result);
}

void watch_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer p) {
  auto* w = static_cast<Watch*>(p);
  w->appeared(bus, name, owner, w->data);
  g_lookups.watcher_reported = true;
  if (auto held = std::exchange(g_lookups.held, std::nullopt)) answer(*held);
}

void watch_vanished(GDBusConnection* bus, const gchar* name, gpointer p) {
  auto* w = static_cast<Watch*>(p);
  if (w->vanished) w->vanished(bus, name, w->data);
}

void watch_freed(gpointer p) {
  std::unique_ptr<Watch> w(static_cast<Watch*>(p));
  if (w->free_data) w->free_data(w->data);
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static const auto glib = reinterpret_cast<decltype(&g_bus_get)>(::dlsym(RTLD_NEXT, "g_bus_get"));
  if (!g_lookups.hold_next_bus || !from_indicator_library(reinterpret_cast<const void*>(callback)))
    return glib(type, cancellable, callback, data);
  g_lookups.hold_next_bus = false;
  glib(
      type, cancellable,
      [](GObject*, GAsyncResult* result, gpointer p) {
        auto held = *std::unique_ptr<HeldAnswer>(static_cast<HeldAnswer*>(p));
        held.result = G_ASYNC_RESULT(g_object_ref(result));
        if (g_lookups.watcher_reported)
          answer(held);
        else
          g_lookups.held = held;
      },
      new HeldAnswer{callback, data, nullptr});
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static const auto glib = reinterpret_cast<decltype(&g_dbus_proxy_new)>(::dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  if (!g_lookups.never_reach_watcher || !from_indicator_library(reinterpret_cast<const void*>(callback)))
    return glib(connection, flags, info, name, object_path, interface_name, cancellable, callback, data);
  g_lookups.never_answered.push_back({callback, data, nullptr});
}

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished, gpointer data,
                                  GDestroyNotify free_data) {
  static const auto glib = reinterpret_cast<decltype(&g_bus_watch_name)>(::dlsym(RTLD_NEXT, "g_bus_watch_name"));
  if (!appeared || !from_indicator_library(reinterpret_cast<const void*>(appeared)))
    return glib(type, name, flags, appeared, vanished, data, free_data);
  return glib(type, name, flags, watch_appeared, watch_vanished, new Watch{appeared, vanished, data, free_data},
              watch_freed);
}

namespace {

// The shell's waits between looks at the tray's registration, on the test's clock. While a
// `HeldTrayChecks` lives, each wait of whole seconds whose function is in this executable (of
// those, the shell's tray checks are the only ones made then) is recorded and put off for a day;
// `fire` makes the last one due now, as if its time had passed.
struct TrayChecks {
  std::atomic<bool> held{false};
  std::vector<guint> seconds;  // the waits asked for, in order (main thread)
  guint pending = 0;           // the last one's source
};
TrayChecks g_tray_checks;

bool in_this_executable(const void* code) {
  Dl_info info{};
  Dl_info self{};
  return ::dladdr(code, &info) != 0 && ::dladdr(reinterpret_cast<const void*>(&in_this_executable), &self) != 0 &&
         info.dli_fbase == self.dli_fbase;
}

struct HeldTrayChecks {
  HeldTrayChecks() { g_tray_checks.held = true; }
  ~HeldTrayChecks() {
    g_tray_checks.held = false;
    g_tray_checks.seconds.clear();
    g_tray_checks.pending = 0;
  }
  HeldTrayChecks(const HeldTrayChecks&) = delete;
  HeldTrayChecks& operator=(const HeldTrayChecks&) = delete;

  // Runs the loop until the shell has asked for its `n`th wait.
  [[nodiscard]] bool asked(std::size_t n) const {
    return pump_until([n] { return g_tray_checks.seconds.size() >= n; });
  }
  // Makes the last wait due now; false when the shell has none pending.
  [[nodiscard]] bool fire() const {
    const guint id = std::exchange(g_tray_checks.pending, 0);
    GSource* source = id ? g_main_context_find_source_by_id(nullptr, id) : nullptr;
    if (!source) return false;
    g_source_set_ready_time(source, 0);
    return true;
  }
};

}  // namespace

extern "C" guint g_timeout_add_seconds(guint interval, GSourceFunc function, gpointer data) {
  static const auto glib =
      reinterpret_cast<decltype(&g_timeout_add_seconds)>(::dlsym(RTLD_NEXT, "g_timeout_add_seconds"));
  if (!g_tray_checks.held || !in_this_executable(reinterpret_cast<const void*>(function)))
    return glib(interval, function, data);
  g_tray_checks.seconds.push_back(interval);
  g_tray_checks.pending = glib(24 * 60 * 60, function, data);
  return g_tray_checks.pending;
}

TEST_F(ShellGtk, TheStatusIconGoesWhenAStatusNotifierHostAppears) {
  // The watcher comes onto the private bus after the fallback.
  const auto script = dir / "watcher.py";
  write_text(script, kWatcherScript);
  BusService watcher;
  steps = [&] {
    ASSERT_TRUE(build_quit_tray());
    ASSERT_TRUE(pump_until([&] { return shell->tray_uses_fallback(); }));
    ASSERT_EQ(status_icon_windows(), 1);

    ASSERT_TRUE(start_bus_service(script, watcher));

    // The indicator registers with the watcher and hands the status icon back: it is gone, not
    // merely hidden.
    EXPECT_TRUE(pump_until([&] { return !shell->tray_uses_fallback(); }));
    EXPECT_TRUE(pump_until([&] { return status_icon_windows() == 0; }));
  };
  EXPECT_EQ(run(), 0);
}

TEST_F(ShellGtk, TheTrayRegistersWhenTheIndicatorLibraryHearsOfTheWatcherBeforeItHasTheBus) {
  // The watcher runs from the start, as a desktop panel does.
  const auto script = dir / "watcher.py";
  write_text(script, kWatcherScript);
  BusService watcher;
  ASSERT_TRUE(start_bus_service(script, watcher));
  steps = [&] {
    // The library's own refusal is expected here; an object released twice is not.
    g_log_set_fatal_mask("GLib-GObject", G_LOG_LEVEL_CRITICAL);
    g_lookups.hold_next_bus = true;
    ASSERT_TRUE(build_quit_tray());

    std::string got;
    ASSERT_TRUE(pump_until([&] { return line_arrived(watcher.out.get(), got); }, std::chrono::seconds(40)))
        << "the tray never registered";
    EXPECT_TRUE(g_lookups.watcher_reported) << "the library's watch did not report the watcher first";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    EXPECT_TRUE(got.starts_with(std::string("registered ") + g_dbus_connection_get_unique_name(bus) + " /")) << got;
    g_object_unref(bus);
    EXPECT_FALSE(shell->tray_uses_fallback());
  };
  EXPECT_EQ(run(), 0);
}

TEST_F(ShellGtk, TheTrayRegistersOnceTheSessionBusCanBeReached) {
  if (g_tests_run > 1) GTEST_SKIP() << "needs a process of its own, whose session bus is not connected yet";
  // No session bus yet when the tray is built: nothing listens at its address.
  const std::string session_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string address = "unix:path=" + (dir / "bus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  const auto script = dir / "watcher.py";
  write_text(script, kWatcherScript);
  BusService bus;
  BusService watcher;
  steps = [&] {
    ASSERT_TRUE(build_quit_tray());
    ASSERT_TRUE(pump_until([&] { return shell->tray_uses_fallback(); }));

    // The bus comes, and a watcher with it.
    ASSERT_TRUE(start_session_bus(address, bus));
    ASSERT_TRUE(start_bus_service(script, watcher));
    std::string got;
    ASSERT_TRUE(pump_until([&] { return line_arrived(watcher.out.get(), got); }, std::chrono::seconds(40)))
        << "the tray never registered";
    EXPECT_TRUE(got.starts_with("registered :")) << got;
    EXPECT_TRUE(pump_until([&] { return !shell->tray_uses_fallback(); }));
  };
  EXPECT_EQ(run(), 0);
  // This bus stops before the process ends: its connection closing must not end the process.
  shell.reset();
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
  if (connection) g_object_unref(connection);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session_address.c_str(), 1);
}

TEST_F(ShellGtk, AWatcherThatNeverTakesTheTrayIsWarnedOfOnceWhileTheShellKeepsBuildingItAgain) {
  // A watcher runs, but the indicator library never reaches it: the tray is not registered at
  // any look, and the shell builds it again each time, warning of it once until it registers.
  const auto script = dir / "watcher.py";
  write_text(script, kWatcherScript);
  base::log::ScopedCapture capture;
  const auto warnings = [&] {
    return std::ranges::count_if(capture->events(), [](const base::log::CapturedEvent& e) {
      return e.level == base::log::Level::Warn && e.message.find("StatusNotifier") != std::string::npos;
    });
  };
  BusService watcher;
  BusService returned;  // the watcher once it has gone and come again
  ASSERT_TRUE(start_bus_service(script, watcher));
  steps = [&] {
    HeldTrayChecks checks;
    g_lookups.never_reach_watcher = true;
    ASSERT_TRUE(build_quit_tray());
    // The waits double up to 64 s.
    for (std::size_t look = 1; look <= 7; ++look) {
      ASSERT_TRUE(checks.asked(look)) << "look " << look;
      ASSERT_TRUE(checks.fire()) << "look " << look;
    }
    ASSERT_TRUE(checks.asked(8));
    EXPECT_EQ(g_tray_checks.seconds, (std::vector<guint>{2, 4, 8, 16, 32, 64, 64, 64}));
    EXPECT_EQ(warnings(), 1);

    // Once the library can reach the watcher, the next look's indicator registers.
    g_lookups.never_reach_watcher = false;
    ASSERT_TRUE(checks.fire());
    std::string got;
    ASSERT_TRUE(pump_until([&] { return line_arrived(watcher.out.get(), got); })) << "the tray never registered";
    EXPECT_TRUE(pump_until([&] { return !shell->tray_uses_fallback(); }));
    EXPECT_EQ(warnings(), 1);

    // The registration ends the episode. The watcher goes (the tray falls back) and comes again,
    // and the library cannot reach this one either: the next rebuild is warned of again, once,
    // after waits that start over.
    g_lookups.never_reach_watcher = true;
    const std::size_t looks = g_tray_checks.seconds.size();
    (void)pordavix::test::stop_child(std::exchange(watcher.pid, -1));
    ASSERT_TRUE(pump_until([&] { return shell->tray_uses_fallback(); }));
    ASSERT_TRUE(start_bus_service(script, returned));
    ASSERT_TRUE(checks.asked(looks + 1));
    EXPECT_EQ(g_tray_checks.seconds.back(), 2u);
    ASSERT_TRUE(checks.fire());
    ASSERT_TRUE(checks.asked(looks + 2));
    EXPECT_EQ(warnings(), 2) << "a rebuild after the tray registered is warned of";
    ASSERT_TRUE(checks.fire());
    ASSERT_TRUE(checks.asked(looks + 3));
    EXPECT_EQ(warnings(), 2);
    g_lookups.never_reach_watcher = false;
  };
  EXPECT_EQ(run(), 0);
}

TEST_F(ShellGtk, SecondLaunchIsHandedToTheRunningShellOnItsMainThread) {
  std::optional<std::pair<std::vector<std::string>, std::string>> handed;
  bool on_main = false;
  make_shell({}, [&](Shell& s, std::vector<std::string> args, std::string cwd) {
    on_main = s.is_main_thread();
    handed.emplace(std::move(args), std::move(cwd));
  });
  steps = [&] {
    // A second launch of this executable builds its own shell and ends there with 0.
    ::setenv(kSecondLaunch, (dir / "run").c_str(), 1);
    const std::string self = test_support::self_path();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--shown"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    ::unsetenv(kSecondLaunch);
    int status = -1;
    ASSERT_TRUE(pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(pump_until([&] { return handed.has_value(); }));
    EXPECT_EQ(handed->first, std::vector<std::string>{"--shown"});
    char cwd[4096];
    EXPECT_EQ(handed->second, ::getcwd(cwd, sizeof cwd));
    EXPECT_TRUE(on_main);
  };
  EXPECT_EQ(run(), 0);
}

TEST_F(ShellGtk, ALaunchHandedOverBeforeTheLoopRunsWaitsForTheStartUpHook) {
  bool hook_ran = false;
  std::optional<std::pair<bool, bool>> seen;  // when the hand-over ran: hook done, window there
  make_shell({}, [&](Shell& s, std::vector<std::string>, std::string) { seen.emplace(hook_ran, s.has_window("settings")); });
  shell->set_setup_hook([&](Shell&) -> ShellResult {
    hook_ran = true;
    return {};
  });
  // A second launch in the first instant: it is taken (and ends with 0) before the loop starts.
  ::setenv(kSecondLaunch, (dir / "run").c_str(), 1);
  const std::string self = test_support::self_path();
  char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
  ::unsetenv(kSecondLaunch);
  EXPECT_EQ(pordavix::test::exit_code_of(pordavix::test::wait_child_for(pid, std::chrono::seconds(30))), 0);
  steps = [&] {
    ASSERT_TRUE(pump_until([&] { return seen.has_value(); }));
    EXPECT_EQ(*seen, std::make_pair(true, true));
  };
  EXPECT_EQ(run(), 0);
}

TEST_F(ShellGtk, TerminationSignalsEndTheLoopThroughTheExitEventWithZero) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    make_shell({});
    exit_after_steps = false;
    steps = [sig] { ::raise(sig); };
    std::vector<RunEvent::Kind> events;
    int exit_code = -1;
    EXPECT_EQ(run([&](Shell&, const RunEvent& e) {
                events.push_back(e.kind);
                if (e.kind == RunEvent::Kind::Exit) exit_code = e.exit_code;
              }),
              0);
    EXPECT_EQ(events, (std::vector<RunEvent::Kind>{RunEvent::Kind::Ready, RunEvent::Kind::Exit}));
    EXPECT_EQ(exit_code, 0);
  }
}

TEST_F(ShellGtk, RestartStartsTheProgramAgainAfterReleasingTheLock) {
  const auto marker = dir / "restarted";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  const int fifo = ::open(marker.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  ::setenv(kRestartMarker, marker.c_str(), 1);
  ::setenv(kRestartFolder, (dir / "run").c_str(), 1);
  make_shell({"--restart-marker-run", "x y"});
  ASSERT_NE(shell->single_instance(), nullptr);
  exit_after_steps = false;
  steps = [&] { shell->restart(); };
  std::optional<RunEvent> last;
  EXPECT_EQ(run([&](Shell&, const RunEvent& e) { last = e; }), 0);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->restart);
  // The new process got the same arguments and could take the single-instance lock.
  EXPECT_EQ(read_fifo_line(fifo, 30), "primary --restart-marker-run|x y");
  ::close(fifo);
  ::unsetenv(kRestartMarker);
}

namespace {

// A second launch: the shell's build hands it over and ends the process with 0; coming back
// from the build means it did not.
int second_launch_main(int argc, char** argv, const char* folder) {
  base::Runtime runtime(1, 1, "second");
  auto ctx = app_context(AssetStore(test_fixture_assets()));
  if (!ctx) return 4;
  GtkShellOptions o;
  o.args.assign(argv + 1, argv + argc);
  o.runtime_folder = folder;
  auto shell = GtkShell::build(std::move(*ctx), runtime, std::move(o));
  return shell ? 3 : 5;
}

// The program as started again by a restart: reports whether it could become the one running
// instance, and with which arguments.
int restarted_main(int argc, char** argv) {
  const char* marker = std::getenv(kRestartMarker);
  const char* folder = std::getenv(kRestartFolder);
  if (!marker || !folder) return 2;
  auto r = SingleInstance::acquire("com.pordavix.desktop", folder, HandOver{});
  const bool primary = r && std::holds_alternative<std::unique_ptr<SingleInstance>>(*r);
  std::string line = primary ? "primary " : "second ";
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? "|" : "") + argv[i];
  const int fd = ::open(marker, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 3;
  line += "\n";
  [[maybe_unused]] const auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
  return 0;
}

int run_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--restart-marker-run") return restarted_main(argc, argv);
  if (const char* folder = std::getenv(kSecondLaunch)) return second_launch_main(argc, argv, folder);
  return test_support::run_with_display(argc, argv, run_tests);
}
