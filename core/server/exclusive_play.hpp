#pragma once
// Exclusive play: a phone asks for one media session to be the only one playing. We pause (or
// stop) whatever else plays, poll until that has taken effect, and only then start the chosen
// session; in pause mode we also poll until it actually plays, to confirm the start. The phone
// lists the sessions it is prepared to interrupt, so that a player its user has not seen is
// never silenced behind their back: it fails the request with `playback_conflict` instead.
//
// `play_session` is the handler's part (on the connection's task, under `control_lock`);
// `run_playback_request` is the sequence itself, which blocks on the media backend and sleeps
// between polls, so it runs on the blocking pool.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/media/model.hpp"
#include "core/server/protocol.hpp"

namespace pordavix::core {

struct AgentShared;
struct ConnectionState;
class ConnectionWriter;

// The codes a request can end with (sent as `error_code`; none means success).
inline constexpr std::string_view kPlayerUnavailable = "player_unavailable";
inline constexpr std::string_view kPlaybackConflict = "playback_conflict";
inline constexpr std::string_view kPauseFailed = "pause_failed";
inline constexpr std::string_view kStopFailed = "stop_failed";
inline constexpr std::string_view kPlayFailed = "play_failed";

// The mode and the sessions the phone expects to be interrupted. A present `pause_session_ids`
// (even an empty one) means pause mode with that list; otherwise stop mode with
// `stop_session_ids`.
struct PlaybackPlan {
  bool pause_mode = false;
  std::vector<std::string> approved;
  bool operator==(const PlaybackPlan&) const = default;
};
[[nodiscard]] PlaybackPlan plan_playback(const ClientMessage::PlaySession& request);

struct PlaybackTimings {
  std::chrono::milliseconds poll{50};        // between two looks at the session list
  std::chrono::milliseconds settle{1'500};   // for the other sessions to pause or stop
  std::chrono::milliseconds confirm{3'000};  // for the chosen session to play (pause mode)
};

// The whole sequence; the failure code, or nothing on success. Blocks on the backend and on
// `clock.sleep_for` between polls: call it only from a thread that may block. Its events go
// into `span`.
[[nodiscard]] std::optional<std::string_view> run_playback_request(base::log::Span span, MediaBackend& media,
                                                                   const std::string& target_id,
                                                                   const std::vector<std::string>& approved,
                                                                   bool pause_mode, base::Clock& clock,
                                                                   PlaybackTimings timings = {});

// Logs one look at the session list under the phase `name`: a summary, then each session that
// is the target, approved or playing.
void trace_playback(const base::log::Span& span, std::string_view name, const std::vector<SessionSnapshot>& sessions,
                    std::string_view target_id, const std::vector<std::string>& approved);

// Handles one play_session of an authenticated phone completely: takes `control_lock`, runs the
// sequence on the blocking pool, reports a confirmed start to telemetry and answers
// `playback_result`.
boost::asio::awaitable<void> play_session(std::shared_ptr<AgentShared> shared, ConnectionState& connection,
                                          ConnectionWriter& writer, ClientMessage::PlaySession request);

}  // namespace pordavix::core
