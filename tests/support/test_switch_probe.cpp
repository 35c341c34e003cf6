// Says, for every test switch, whether this build reads it: one line "NAME read" or
// "NAME ignored". The check of a packaged build sets every switch and expects "ignored" only.
#include <cstdio>
#include <string>

#include "platform/system/test_switches.hpp"

int main() {
  for (const auto name : pordavix::platform::kTestSwitches) {
    const bool read = pordavix::platform::test_switch(name).has_value();
    std::printf("%s %s\n", std::string(name).c_str(), read ? "read" : "ignored");
  }
  return 0;
}
