#include "desktop/src/api_url.hpp"

namespace pordavix::desktop {

std::optional<std::string> resolve_api_base_url() { return std::nullopt; }

}  // namespace pordavix::desktop
