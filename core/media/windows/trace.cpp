/*
 * Logging helpers for the media module. Every event goes through media_log, which puts the
 * component field first and falls back to the span a MediaSpanScope has entered on the calling
 * thread. An operation trace draws a process-wide sequence number and logs a begin event. It then
 * logs an end event with the elapsed microseconds once end() runs or the trace is destroyed. A
 * moved-from trace is inactive, so each begin gets at most one end.
 */
#include "core/media/windows/trace.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

namespace pordavix::core {

namespace {
// Shared by all threads and starting at 0, so the first active trace gets sequence 1.
std::atomic<std::uint64_t> operation_sequence{0};
// This thread's entered span; it stays default-constructed unless a MediaSpanScope is alive on the
// thread.
thread_local base::log::Span entered_span;
}  // namespace

// Keeps the previously entered span, and the destructor restores it, so nested scopes unwind in
// reverse order.
MediaSpanScope::MediaSpanScope(base::log::Span span) : previous_(std::exchange(entered_span, std::move(span))) {}
MediaSpanScope::~MediaSpanScope() { entered_span = std::move(previous_); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// The cast keeps the two's-complement bits, so -1 prints as 0xFFFFFFFF.
std::string hresult_text(std::int32_t hresult) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hresult)); }

std::string hresult_text(std::optional<std::int32_t> hresult) {
  return hresult ? hresult_text(*hresult) : std::string("none");
}

void media_log(base::log::Level level, std::string_view message, base::log::Fields fields,
               const base::log::Span& span) {
  // Checked first, so a disabled level skips building the merged field list.
  if (!base::log::enabled(level, media_log_target)) return;
  base::log::Fields all;
  all.reserve(fields.size() + 1);
  all.push_back({"component", media_component});
  for (auto& f : fields) all.push_back(std::move(f));
  // An empty span argument falls back to the span this thread has entered.
  base::log::emit(level, media_log_target, message, all, span ? span : entered_span);
}

MediaOperationTrace& MediaOperationTrace::operator=(MediaOperationTrace&& o) noexcept {
  if (this != &o) {
    // Ends this trace first, so a trace overwritten by assignment still logs its end event.
    end();
    active_ = std::exchange(o.active_, false);
    operation_ = std::move(o.operation_);
    sequence_ = o.sequence_;
    start_ = o.start_;
  }
  return *this;
}

MediaOperationTrace trace_media_operation(std::string_view operation) {
  MediaOperationTrace t;
  // With debug logging off, the trace stays inactive, its end() logs nothing and the counter is
  // left untouched.
  if (!base::log::enabled(base::log::Level::Debug, media_log_target)) return t;
  t.active_ = true;
  t.operation_ = std::string(operation);
  // fetch_add returns the old value, so adding 1 gives the value after the increment.
  t.sequence_ = operation_sequence.fetch_add(1) + 1;
  t.start_ = std::chrono::steady_clock::now();
  media_log(base::log::Level::Debug, "media operation",
            {{"operation", t.operation_},
             {"sequence", t.sequence_},
             {"process_id", current_process_id()},
             {"phase", "begin"}});
  return t;
}

void MediaOperationTrace::end() {
  if (!active_) return;
  // Cleared before logging, so a later end() or the destructor logs nothing more.
  active_ = false;
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto sub_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count();
  // Example: 2.0035 s splits into 2 s and 3,500,000 ns, giving 2,000,000 + 3,500 = 2,003,500 µs.
  std::uint64_t elapsed_us = static_cast<std::uint64_t>(secs.count()) * 1'000'000 + static_cast<std::uint64_t>(sub_ns) / 1'000;
  media_log(base::log::Level::Debug, "media operation",
            {{"operation", operation_},
             {"sequence", sequence_},
             {"process_id", current_process_id()},
             {"phase", "end"},
             {"elapsed_us", elapsed_us}});
}

void trace_api_failure(std::string_view operation, std::int32_t hresult) {
  media_log(base::log::Level::Debug, "media API failed",
            {{"operation", operation}, {"hresult", hresult_text(hresult)}, {"process_id", current_process_id()}});
}

std::uint64_t elapsed_ms_since(const base::Clock& clock, base::Instant start) {
  auto elapsed = clock.now() - start;
  // A start later than now gives 0 instead of wrapping in the unsigned cast.
  if (elapsed.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto sub_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count();
  // Example: 1.25 s gives 1 × 1000 + 250,000,000 / 1,000,000 = 1250 ms.
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(sub_ns) / 1'000'000;
}

}  // namespace pordavix::core
