// link: pordavix_desktop_shell
// The shell's parts that talk to this system without a display: the XDG autostart entry, the
// window-state file, the URL opener with a real launcher, the private runtime folder, MIME types.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/shell/autostart.hpp"
#include "desktop/shell/mime_types.hpp"
#include "desktop/shell/shell_paths.hpp"
#include "desktop/shell/url_opener.hpp"
#include "desktop/shell/window_state.hpp"
#include "support/shell_temp_folder.hpp"

using namespace pordavix::desktop;
using test_support::read_text;
using test_support::ShellTempFolder;
using test_support::write_text;

// The entry is written into the given folder as name.desktop, holds the quoted executable in Exec
// with no arguments, and enable and disable each succeed when repeated.
TEST(ShellAutostart, EntryStartsTheExecutableWithoutArguments) {
  ShellTempFolder dir;
  Autostart a(dir / "autostart", "Pordavix", "/opt/Pordavix/pordavix");
  EXPECT_EQ(a.entry_path(), dir / "autostart/Pordavix.desktop");
  EXPECT_FALSE(*a.is_enabled());
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(*a.is_enabled());
  EXPECT_EQ(read_text(a.entry_path()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Pordavix\nComment=Pordavix startup script\n"
            "Exec=\"/opt/Pordavix/pordavix\"\nStartupNotify=false\nTerminal=false\n");
  ASSERT_TRUE(a.enable());  // enabling twice is fine
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(*a.is_enabled());
  EXPECT_TRUE(a.disable());  // and so is disabling twice
}

// desktop_exec_value wraps the path in double quotes, puts a backslash before each quote,
// backtick, dollar sign and backslash, then doubles every backslash, and doubles %. So /x\y
// becomes "/x\\\\y": the backslash is escaped to two, and doubling makes four. A newline cannot be
// written, so there is no value and enable fails too.
TEST(ShellAutostart, ExecValueQuotesAndEscapes) {
  struct Case {
    const char* path;
    const char* exec;
  };
  for (const auto& c : {Case{"/usr/bin/pordavix", R"("/usr/bin/pordavix")"},
                        Case{"/home/a b/pordavix", R"("/home/a b/pordavix")"},
                        Case{"/x/$HOME/`id`/\"q\"", R"("/x/\\$HOME/\\`id\\`/\\"q\\"")"},
                        Case{"/x\\y", R"("/x\\\\y")"}, Case{"/100%/p", R"("/100%%/p")"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktop_exec_value(c.path).value(), c.exec);
  }
  EXPECT_FALSE(desktop_exec_value("/bad\npath"));
  ShellTempFolder dir;
  EXPECT_FALSE(Autostart(dir.path(), "Pordavix", "/bad\npath").enable());
}

// Saving writes compact JSON with only x and y per window, in mode 0600; a negative coordinate is
// kept, and a new store loading the same file reads the position back.
TEST(ShellWindowState, KeepsPositionsOnly) {
  ShellTempFolder dir;
  const auto file = dir / "cfg/com.pordavix.desktop/.window-state.json";
  WindowStateStore store(file);
  store.load();
  EXPECT_FALSE(store.position("settings"));
  store.set_position("settings", {120, -40});
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_text(file), R"({"settings":{"x":120,"y":-40}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  WindowStateStore again(file);
  again.load();
  ASSERT_TRUE(again.position("settings"));
  EXPECT_EQ(again.position("settings")->x, 120);
  EXPECT_EQ(again.position("settings")->y, -40);
}

// Anything but an object of windows with integral x and y leaves no position: a missing y, a
// string, a fraction, a number too large or a plain number. On save only x and y of each window
// are written, other windows are kept, and the keys come out sorted.
TEST(ShellWindowState, IgnoresWhatIsNotAPosition) {
  ShellTempFolder dir;
  const auto file = dir / ".window-state.json";
  for (const char* text : {"", "not json", "[]", R"({"settings":{"x":1}})", R"({"settings":{"x":"1","y":2}})",
                           R"({"settings":{"x":1.5,"y":2}})", R"({"settings":{"x":99999999999,"y":2}})",
                           R"({"settings":7})"}) {
    SCOPED_TRACE(text);
    write_text(file, text);
    WindowStateStore store(file);
    store.load();
    EXPECT_FALSE(store.position("settings"));
  }
  // Other keys of a saved window (size, maximised...) are not read back and not written.
  write_text(file, R"({"settings":{"x":5,"y":6,"width":900,"maximized":true},"other":{"x":1,"y":2}})");
  WindowStateStore store(file);
  store.load();
  ASSERT_TRUE(store.position("settings"));
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_text(file), R"({"other":{"x":1,"y":2},"settings":{"x":5,"y":6}})");
}

// The launcher is a shell script writing its argument count and first argument into a FIFO; the
// read end is opened non-blocking, which on a FIFO returns at once instead of waiting for a
// writer.
TEST(ShellUrlOpener, HandsWebAddressesToTheLauncher) {
  ShellTempFolder dir;
  const auto fifo = dir / "opened";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto launcher = dir / "launcher";
  write_text(launcher, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + fifo + "'\n");
  ASSERT_EQ(::chmod(launcher.c_str(), 0700), 0);
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  UrlOpener opener(launcher);
  EXPECT_EQ(opener.open("file:///etc/passwd").error(), "opening \"file:\" is not allowed");
  // A refused web address is named by its scheme and host only: its query may hold secrets.
  EXPECT_EQ(opener.open("https://accounts.google.com/o?\tstate=secret#frag").error(),
            "opening \"https://accounts.google.com\" is not allowed");
  // The accepted address reaches the launcher as one argument with its query intact, so the FIFO
  // receives 1| followed by the whole address.
  ASSERT_TRUE(opener.open("https://pordavix.app/sign-in?state=a&b=c"));
  std::string got;
  // Reads until the full text has arrived; while the buffer is empty find fails first, so back()
  // is never called on it, and each poll waits at most ten seconds.
  while (got.find("https") == std::string::npos || got.back() != 'c') {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the launcher did not run";
    char buf[256];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, "1|https://pordavix.app/sign-in?state=a&b=c");
}

// A launcher that cannot be started makes open fail instead of reporting success.
TEST(ShellUrlOpener, FailsWhenTheLauncherCannotStart) {
  UrlOpener opener("/nonexistent/launcher");
  EXPECT_FALSE(opener.open("https://pordavix.app/"));
}

// Only web, mail and phone schemes are openable; file and smb are refused, and so is text that
// starts with a dash.
TEST(ShellUrlOpener, OpenableTable) {
  EXPECT_TRUE(url_openable("https://a.example/"));
  EXPECT_TRUE(url_openable("http://a.example/"));
  EXPECT_TRUE(url_openable("mailto:a@b.c"));
  EXPECT_TRUE(url_openable("tel:123"));
  EXPECT_FALSE(url_openable("file:///"));
  EXPECT_FALSE(url_openable("smb://host/share"));
  EXPECT_FALSE(url_openable("-https://a"));
}

// The folder is a fixed subfolder of XDG_RUNTIME_DIR created with mode 0700; lstat checks the
// entry itself rather than a link's target. The environment is process-wide, so the variable is
// unset at the end.
TEST(ShellPaths, RuntimeFolderIsPrivate) {
  ShellTempFolder dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto folder = private_runtime_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir / "pordavix");
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder others can enter is refused and left as it is, and so is a link in its place.
  ASSERT_EQ(::chmod(folder->c_str(), 0755), 0);
  auto open_folder = private_runtime_folder();
  ASSERT_FALSE(open_folder);
  // The error names the folder and the mode it must have.
  EXPECT_EQ(open_folder.error(), "the folder " + *folder + " is open to other users (it must have mode 0700)");
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::rmdir(folder->c_str()), 0);
  ASSERT_EQ(::symlink("/tmp", folder->c_str()), 0);
  EXPECT_FALSE(private_runtime_folder());
  ::unsetenv("XDG_RUNTIME_DIR");
}

// APPDATA, when set, wins over XDG_CONFIG_HOME; the autostart folder is the autostart subfolder of
// XDG_CONFIG_HOME.
TEST(ShellPaths, ConfigFolderFollowsTheEnvironment) {
  ::setenv("APPDATA", "/data/roaming", 1);
  EXPECT_EQ(app_config_folder("com.pordavix.desktop"), "/data/roaming/com.pordavix.desktop");
  ::unsetenv("APPDATA");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(app_config_folder("com.pordavix.desktop"), "/cfg/com.pordavix.desktop");
  EXPECT_EQ(autostart_folder(), "/cfg/autostart");
  // An empty APPDATA is set: the folder is relative, as the configuration file's path is then,
  // and does not move to XDG_CONFIG_HOME.
  ::setenv("APPDATA", "", 1);
  EXPECT_EQ(app_config_folder("com.pordavix.desktop"), "com.pordavix.desktop");
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
}

// The file name's extension chooses the type in any letter case; a dot in a folder name does not
// count, and unknown or missing extensions give application/octet-stream.
TEST(ShellMimeTypes, ByExtension) {
  struct Case {
    const char* key;
    const char* type;
  };
  for (const auto& c : {Case{"/index.html", "text/html"}, Case{"/assets/index-AB12CD34.js", "text/javascript"},
                        Case{"/assets/index-AB12CD34.css", "text/css"}, Case{"/pordavix-logo.svg", "image/svg+xml"},
                        Case{"/licenses/jsqr-LICENSE.txt", "text/plain"}, Case{"/shot.PNG", "image/png"},
                        Case{"/promo.jpg", "image/jpeg"}, Case{"/noext", "application/octet-stream"},
                        Case{"/dir.v2/file", "application/octet-stream"}, Case{"/x.unknown", "application/octet-stream"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(mime_type_for(c.key), c.type);
  }
}
