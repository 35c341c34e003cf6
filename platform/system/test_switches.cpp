/*
 * Reads test switches from the environment only in builds compiled with PORDAVIX_TEST_SWITCHES;
 * other builds answer as if no switch were ever set.
 */
#include "platform/system/test_switches.hpp"

#include <cstdlib>

namespace pordavix::platform {

#ifdef PORDAVIX_TEST_SWITCHES

bool test_switches_built() { return true; }

std::optional<std::string> test_switch(std::string_view name) {
  // The name is copied into a std::string to get a null terminator. A variable that is set but
  // empty gives an empty string, not nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

#else

bool test_switches_built() { return false; }

std::optional<std::string> test_switch(std::string_view) { return std::nullopt; }

#endif

}  // namespace pordavix::platform
