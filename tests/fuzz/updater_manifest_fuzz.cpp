// Fuzz target for the update manifest reader: any body must give a release or an error, never a
// crash or a hang. Error texts end up in the settings page's status JSON, so they must be valid
// UTF-8; a version read must print as text that reads back as the same version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "desktop/src/updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pordavix::desktop::updater;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = read_manifest(body);
  if (!manifest) {
    if (!pordavix::base::utf8_valid(manifest.error())) std::abort();
    return 0;
  }
  const auto again = parse_version(manifest->version.to_string());
  if (!again || compare_versions(*again, manifest->version) != 0) std::abort();
  for (const auto& kind : {std::optional<std::string>(), std::optional<std::string>("nsis")}) {
    auto release = select_platform(*manifest, kPlatformTarget, kind);
    if (!release && !pordavix::base::utf8_valid(release.error())) std::abort();
  }
  return 0;
}
