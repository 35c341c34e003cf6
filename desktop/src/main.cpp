// The executable's entry: the watchdog mode when asked for, else the desktop application.
#include <cstring>

#include "desktop/src/app.hpp"
#include "desktop/src/watchdog.hpp"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    // The watchdog mode is not built yet: a watchdog ends at once.
    if (std::strcmp(argv[i], pordavix::desktop::kWatchdogFlag.data()) == 0) return 0;
  }
  pordavix::desktop::run();
}
