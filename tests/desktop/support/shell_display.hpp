#pragma once
// Tests that need a display wrap themselves: the test executable starts its own Xvfb (display
// number chosen by the server, so parallel runs never collide) and runs itself again inside a
// private session bus (dbus-run-session), with the XDG folders in a temporary folder and leak
// detection off (GTK and WebKit keep process-wide allocations). Listing the tests needs none of
// this.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell_temp_folder.hpp"
#include "support/child_wait.hpp"

extern char** environ;

namespace pordavix::desktop::test_support {

inline constexpr const char* kDisplayReady = "PDX_SHELL_TEST_DISPLAY_READY";

inline std::string self_path() {
  char buf[4096];
  const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Starts Xvfb; returns its process id and sets `display` (":N"), or -1.
inline pid_t start_xvfb(std::string& display) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                   "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  // The server writes its display number once it is ready; one that has not within 30 s is
  // stopped.
  std::string number;
  char c = 0;
  pollfd ready{fds[0], POLLIN, 0};
  while (::poll(&ready, 1, 30'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty() || c != '\n') {
    (void)pordavix::test::stop_child(pid);
    return -1;
  }
  display = ":" + number;
  return pid;
}

// Runs `tests` directly when the display is ready or only a listing is asked for; otherwise
// runs this executable again under Xvfb and a private session bus and returns its status.
inline int run_with_display(int argc, char** argv, int (*tests)(int, char**)) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (listing || std::getenv(kDisplayReady)) return tests(argc, argv);

  std::string display;
  const pid_t xvfb = start_xvfb(display);
  if (xvfb < 0) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  ShellTempFolder home;
  for (const char* sub : {"runtime", "config", "data", "cache"}) ::mkdir((home / sub).c_str(), 0700);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::unsetenv("APPDATA");
  std::string asan = "detect_leaks=0";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":detect_leaks=0";
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  ::setenv(kDisplayReady, "1", 1);

  const std::string self = self_path();
  std::vector<std::string> args = {"dbus-run-session", "--", self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> child_argv;
  for (auto& a : args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  pid_t pid = -1;
  int status = 1;
  if (::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, child_argv.data(), environ) == 0) {
    ::waitpid(pid, &status, 0);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    std::fprintf(stderr, "cannot start dbus-run-session\n");
  }
  (void)pordavix::test::stop_child(xvfb);
  return status;
}

}  // namespace pordavix::desktop::test_support
