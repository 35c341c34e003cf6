#pragma once
// The operation traces and common log fields of the Windows media module: every event goes to
// the target "pordavix_core::media::windows" with the component "windows_media"; sessions appear
// only by their short id.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace pordavix::core {

inline constexpr std::string_view media_log_target = "pordavix_core::media::windows";
inline constexpr std::string_view media_component = "windows_media";

// The id of this process, as the `process_id` field carries it.
[[nodiscard]] std::uint32_t current_process_id();

// "0x" and eight upper-case hexadecimal digits of a 32-bit code.
[[nodiscard]] std::string hresult_text(std::int32_t hresult);
// The same, or "none" without a code.
[[nodiscard]] std::string hresult_text(std::optional<std::int32_t> hresult);

// A traced operation: "media operation" at begin and end, when debug events of the module are
// enabled when it begins. Ends at `end()` or when destroyed.
class MediaOperationTrace {
 public:
  MediaOperationTrace() = default;
  MediaOperationTrace(MediaOperationTrace&& o) noexcept { *this = std::move(o); }
  MediaOperationTrace& operator=(MediaOperationTrace&& o) noexcept;
  MediaOperationTrace(const MediaOperationTrace&) = delete;
  MediaOperationTrace& operator=(const MediaOperationTrace&) = delete;
  ~MediaOperationTrace() { end(); }

  void end();
  [[nodiscard]] bool active() const { return active_; }

 private:
  friend MediaOperationTrace trace_media_operation(std::string_view operation);
  bool active_ = false;
  std::string operation_;
  std::uint64_t sequence_ = 0;
  std::chrono::steady_clock::time_point start_{};
};

// Begins a traced operation. The process-wide sequence counter moves only for active traces.
[[nodiscard]] MediaOperationTrace trace_media_operation(std::string_view operation);

// "media API failed": a platform call of the operation failed (0 for an unexpected empty result).
void trace_api_failure(std::string_view operation, std::int32_t hresult);

// Logs a media event with `component` first and the given fields after it, inside the given
// span, else inside the span the media thread has entered for the request it handles.
void media_log(base::log::Level level, std::string_view message, base::log::Fields fields,
               const base::log::Span& span = nullptr);

// Enters a caller's span on this thread for the lifetime of the scope: the media thread's
// events for a request are recorded inside the span of the thread that made the request.
class MediaSpanScope {
 public:
  explicit MediaSpanScope(base::log::Span span);
  ~MediaSpanScope();
  MediaSpanScope(const MediaSpanScope&) = delete;
  MediaSpanScope& operator=(const MediaSpanScope&) = delete;

 private:
  base::log::Span previous_;
};

// Milliseconds from `start` to the clock's now: whole seconds × 1000 plus the sub-second
// nanoseconds / 1,000,000.
[[nodiscard]] std::uint64_t elapsed_ms_since(const base::Clock& clock, base::Instant start);

}  // namespace pordavix::core
