// webkit_floor: the floor of the desktop program's cost at rest. A bare GTK window holding one
// WebKitGTK view with default settings that shows a still page (no script, no animation), the
// size of the settings window. The benchmark measures it on the same virtual display as the
// desktop program, so that the program's figures stand beside what WebKitGTK costs by itself.
//
//   webkit_floor [--hidden]
//
// --hidden creates the window and loads the page but never shows it, as the settings window
// waits in the tray. Prints "ready" on its standard output once the page has loaded (and the
// window is shown); SIGTERM or SIGINT ends it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// About as much markup and style as a settings page: a sidebar, a toolbar and cards of rows.
constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Floor</title>
<style>
  :root { font: 13px system-ui, sans-serif; color: #24292c; background: #f7f8fa; }
  body { margin: 0; height: 100vh; display: grid; grid-template-columns: 230px 1fr; overflow: hidden; }
  aside { background: #eef0f3; border-inline-end: 1px solid #e4e7eb; padding: 18px 12px; }
  aside a { display: block; padding: 7px 10px; border-radius: 6px; color: inherit; text-decoration: none; }
  aside a:first-of-type { background: #e3f2ef; color: #087c70; font-weight: 600; }
  .qr { width: 174px; height: 174px; margin: 40px auto 0; border: 1px solid #e4e7eb; border-radius: 8px;
        background: repeating-linear-gradient(90deg, #000 0 8px, #fff 8px 16px); }
  main { display: flex; flex-direction: column; min-width: 0; }
  header { padding: 18px 32px 14px; border-bottom: 1px solid #e4e7eb; font-size: 20px; font-weight: 650; }
  section { overflow-y: auto; padding: 6px 32px 32px; }
  h2 { font-size: 16px; margin: 20px 0 10px; }
  .card { background: #fff; border: 1px solid #e4e7eb; border-radius: 8px; }
  .row { display: flex; align-items: center; gap: 16px; padding: 13px 16px; }
  .row + .row { border-top: 1px solid #e4e7eb; }
  .row p { flex: 1; margin: 0; }
  input, select, button { font: inherit; padding: 6px 9px; border: 1px solid #cfd4d9; border-radius: 6px; background: #fff; }
</style></head>
<body>
  <aside><strong>Floor</strong><nav><a href="#a">General</a><a href="#b">Account</a><a href="#c">Connection</a>
    <a href="#d">Paired devices</a><a href="#e">About</a></nav><div class="qr"></div></aside>
  <main><header>Settings</header><section>
    <h2>General</h2><div class="card">
      <div class="row"><p>Computer name<br><small>How this PC appears on your phone.</small></p><input value="Studio PC"></div>
      <div class="row"><p>Start at login</p><input type="checkbox" checked></div>
      <div class="row"><p>Language</p><select><option>English</option></select></div></div>
    <h2>Account</h2><div class="card">
      <div class="row"><p>Guest<br><small>Sign in to keep your settings.</small></p><button>Sign in</button></div></div>
    <h2>Connection</h2><div class="card">
      <div class="row"><p>Bluetooth</p><input type="checkbox"></div>
      <div class="row"><p>192.168.1.20:51234</p><button>Copy</button></div></div>
    <h2>Paired devices</h2><div class="card"><div class="row"><p>No phones yet</p></div></div>
    <h2>About</h2><div class="card"><div class="row"><p>Version</p><button>Check for updates</button></div></div>
  </section></main>
</body></html>)";

struct Floor {
  GtkWidget* window = nullptr;
  bool hidden = false;
  bool announced = false;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  if (event != WEBKIT_LOAD_FINISHED || floor->announced) return;
  floor->announced = true;
  std::puts("ready");
  std::fflush(stdout);
}

gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Floor floor;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hidden") == 0) {
      floor.hidden = true;
    } else {
      std::fprintf(stderr, "usage: webkit_floor [--hidden]\n");
      return 2;
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "webkit_floor: cannot open the display\n");
    return 1;
  }
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);

  floor.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(floor.window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(floor.window), 920, 740);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &floor);
  gtk_container_add(GTK_CONTAINER(floor.window), view);
  gtk_widget_show(view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  if (!floor.hidden) gtk_widget_show(floor.window);
  gtk_main();
  gtk_widget_destroy(floor.window);
  return 0;
}
