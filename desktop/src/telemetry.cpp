/*
 * Builds the telemetry context from the given installation id and version, fixed system fields and
 * the user's first preferred display language, and defines the stopped-event and telemetry-task
 * entry points declared in the header.
 */
#include "desktop/src/telemetry.hpp"

#include "platform/system/preferred_languages.hpp"

namespace pordavix::desktop {
namespace {

// True for an empty view or one made only of the six ASCII whitespace characters; any other byte,
// including non-ASCII spaces, counts as content.
bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

TelemetryContext build_telemetry_context(std::string installation_id, std::string app_version) {
  TelemetryContext c;
  c.installation_id = std::move(installation_id);
  c.app_version = std::move(app_version);
  c.desktop_os = "windows";
  // The system's version is not available on this platform.
  c.desktop_os_version = "Unknown";
  c.language = "und";
  // Only the front entry is ever looked at: a first entry of "  " keeps "und" even if later
  // entries name real languages, and a failed query also keeps "und".
  if (auto languages = platform::get_user_preferred_ui_languages(); languages && !languages->empty() &&
                                                                    !is_blank(languages->front()))
    c.language = languages->front();
  return c;
}

boost::asio::awaitable<bool> send_desktop_stopped(AuthState& auth, TelemetryContext) {
  if (!auth.api_base_url) co_return false;
  co_return false;
}

void spawn_telemetry_task(Shell&, std::string, TelemetryContext, std::shared_ptr<core::AgentShared>) {}

}  // namespace pordavix::desktop
