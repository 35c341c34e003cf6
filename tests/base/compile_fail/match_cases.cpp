// Uses of base::match that must not compile; CASE selects one (see tests/CMakeLists.txt). CASE 0
// compiles, so that a failure of the others is theirs.
#include <string>
#include <variant>

#include "base/match.hpp"

namespace {
struct Added {};
using Kind = std::variant<int, std::string, Added>;
}  // namespace

int use(const Kind& k) {
#if CASE == 0
  return pordavix::base::match(k, [](int) { return 0; }, [](const std::string&) { return 1; },
                               [](const Added&) { return 2; });
#elif CASE == 1
  // A new alternative (Added) without its handler.
  return pordavix::base::match(k, [](int) { return 0; }, [](const std::string&) { return 1; });
#elif CASE == 2
  // A handler for anything would take a new alternative silently.
  return pordavix::base::match(k, [](int) { return 0; }, [](const auto&) { return 1; });
#endif
}
