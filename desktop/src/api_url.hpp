#pragma once
// The API base address that sign-in and telemetry go to.
#include <optional>
#include <string>

namespace pordavix::desktop {

// The API base address, or none when the system has no API. Until the account and telemetry
// services exist the system has none, so nothing is posted anywhere.
[[nodiscard]] std::optional<std::string> resolve_api_base_url();

}  // namespace pordavix::desktop
