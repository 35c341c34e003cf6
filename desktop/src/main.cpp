// The executable's entry: the watchdog mode when asked for, else the desktop application.
#include <string>
#include <vector>

#include "desktop/src/app.hpp"
#include "desktop/src/watchdog/watchdog.hpp"
#include "platform/system/exit_code.hpp"

namespace pordavix::desktop {
namespace {

// The watchdog mode (exit code 0) when any argument, the program path included, is exactly
// "--pordavix-watchdog"; otherwise the desktop application, which reports its exit code to its
// watchdog and never returns.
int watchdog_main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (watchdog_mode_requested(args)) {
    run_watchdog(args);
    return 0;
  }
  platform::begin_exit_code_reporting();
  run();
}

}  // namespace
}  // namespace pordavix::desktop

int main(int argc, char** argv) { return pordavix::desktop::watchdog_main(argc, argv); }
