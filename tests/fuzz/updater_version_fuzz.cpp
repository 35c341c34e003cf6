// Fuzz target for the order of update versions: three lines, each read as a version. Whatever
// reads must print and read back as an equal version, and the order must be a total order
// (reflexive, antisymmetric and transitive) on what reads.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/src/updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pordavix::desktop;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<SemVer> versions;
  for (int i = 0; i < 3; ++i) {
    const auto end = text.find('\n');
    auto v = updater::parse_version(text.substr(0, end));
    if (v) {
      auto again = updater::parse_version(v->to_string());
      if (!again || updater::compare_versions(*again, *v) != 0) std::abort();
      versions.push_back(std::move(*v));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  for (const auto& a : versions) {
    if (updater::compare_versions(a, a) != 0) std::abort();
    for (const auto& b : versions) {
      const auto ab = updater::compare_versions(a, b);
      const auto ba = updater::compare_versions(b, a);
      if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
      for (const auto& c : versions) {
        if (ab <= 0 && updater::compare_versions(b, c) <= 0 && updater::compare_versions(a, c) > 0) std::abort();
      }
    }
  }
  return 0;
}
