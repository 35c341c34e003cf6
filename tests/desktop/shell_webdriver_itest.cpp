// link: pordavix_desktop_shell_gtk pordavix_test_fixture_assets
// WebDriver automation of the GTK shell: WebKitWebDriver starts this executable as the browser,
// the shell hands its settings view to the automation session, and a Selenium client reads the
// page and calls a command through it; ending the session closes the view and the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/runtime.hpp"
#include "desktop/shell/gtk/gtk_shell.hpp"
#include "support/shell_display.hpp"
#include "support/shell_temp_folder.hpp"

namespace pordavix::desktop {
// The asset table whose page the browser process serves; the test executable is linked with it.
const AssetTable& test_fixture_assets();
}

using namespace pordavix;
using namespace pordavix::desktop;
using test_support::ShellTempFolder;
using test_support::write_text;

namespace {

// Set by the test before spawning Python, and inherited through WebKitWebDriver by this executable
// when it is started as the browser, so that main runs browser_main instead of the tests.
constexpr const char* kBrowserMode = "PDX_SHELL_TEST_AUTOMATED_BROWSER";

// The program as WebKitWebDriver starts it.
int browser_main(int argc, char** argv) {
  // The program name is dropped; automation_requested sees the "--automation" argument that the
  // Selenium options add.
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Runtime runtime(1, 1, "automated");
  auto ctx = app_context(AssetStore(test_fixture_assets()));
  // Distinct exit codes tell a failed context (4) from a failed shell build (5).
  if (!ctx) return 4;
  GtkShellOptions o;
  o.args = args;
  o.single_instance = false;
  o.automation = automation_requested(args);
  auto shell = GtkShell::build(std::move(*ctx), runtime, std::move(o));
  if (!shell) return 5;
  (*shell)->set_command_handler([](Shell&, CommandCall& call) {
    if (call.name == "fixture_loaded" || call.name == "event_seen") {
      call.responder.resolve(nlohmann::json(nullptr));
      return true;
    }
    if (call.name != "echo") return false;
    call.responder.resolve(call.args);
    return true;
  });
  // Blocks until the automation session ends, the view closes and the shell exits.
  return (*shell)->run(nullptr);
}

// Passed to run_with_display, so the tests run under Xvfb and a private session bus, while the
// browser path skips that wrapper.
int run_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

TEST(ShellWebDriver, SeleniumDrivesTheSettingsPage) {
  ShellTempFolder dir;
  const auto script = dir / "drive.py";
  // Selenium starts WebKitWebDriver, which starts this executable (argv[1]) with "--automation";
  // each print is flushed at once so the pipe sees it, and quit ends the session.
  write_text(script, R"PY(import sys
from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

options = Options()
options.binary_location = sys.argv[1]
options.add_argument('--automation')
options.set_capability('browserName', 'Pordavix')
driver = webdriver.WebKitGTK(executable_path='WebKitWebDriver', options=options)
try:
    print('url=' + driver.current_url, flush=True)
    print('title=' + driver.title, flush=True)
    answer = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fixture.call('echo', {x: 1}).then((r) => done(JSON.stringify(r)));")
    print('echo=' + answer, flush=True)
finally:
    driver.quit()
)PY");
  ::setenv(kBrowserMode, "1", 1);
  int out[2];
  // Both ends are close-on-exec; the dup2 onto fd 1 gives the child a copy without that flag, so
  // the child keeps only its stdout.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string self = test_support::self_path();
  std::vector<std::string> args = {"/usr/bin/python3", script, self};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buf[1024];
  // Reads until end of file, a read error, or 60 s without data.
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A child still running after 30 s is stopped, so the test cannot hang.
  auto status = pordavix::test::wait_child_for(pid, std::chrono::seconds(30));
  if (!status) (void)pordavix::test::stop_child(pid);
  ::unsetenv(kBrowserMode);
  EXPECT_EQ(pordavix::test::exit_code_of(status), 0) << output;
  // The echo line is the page's wrapper around the arguments {x: 1} that the handler resolved.
  EXPECT_EQ(output,
            "url=pordavix://localhost/index.html\n"
            "title=Shell fixture\n"
            "echo={\"ok\":true,\"value\":{\"x\":1}}\n");
}

int main(int argc, char** argv) {
  if (std::getenv(kBrowserMode)) return browser_main(argc, argv);
  return test_support::run_with_display(argc, argv, run_tests);
}
