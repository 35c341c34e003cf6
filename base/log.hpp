#pragma once
// The structured logger: events with a level, a target (the emitting module's path, such as
// "pordavix_core::server"), a message and named fields, optionally inside spans. Spans are
// passed explicitly (they cross threads and coroutines). A filter of directives decides what
// is kept; sinks write what passes (the daily JSON file, or a capture for tests).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"

namespace pordavix::base::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

[[nodiscard]] std::string_view level_name(Level l);  // "ERROR", "WARN", ...
[[nodiscard]] std::optional<Level> parse_level(std::string_view s);  // case-insensitive

// A field value: text, integer, float or boolean.
class Value {
 public:
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>)
      v_ = static_cast<std::int64_t>(i);
    else
      v_ = static_cast<std::uint64_t>(i);
  }
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  [[nodiscard]] const Variant& get() const { return v_; }
  [[nodiscard]] nlohmann::ordered_json to_json() const;

 private:
  Variant v_;
};

struct Field {
  std::string name;
  Value value;
};
using Fields = std::vector<Field>;

// A span: a named context with fields, nested in an optional parent. Shared, immutable.
struct SpanData {
  std::string name;
  std::string target;
  Level level;
  Fields fields;
  std::shared_ptr<const SpanData> parent;
  bool enabled;  // whether the filter keeps the span itself
};
using Span = std::shared_ptr<const SpanData>;

// Opens a span (a value; it ends when the last holder drops it).
[[nodiscard]] Span span(Level level, std::string_view target, std::string_view name, Fields fields = {},
                        Span parent = nullptr);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const Fields& fields;
  const SpanData* span;  // innermost span or null
  std::chrono::system_clock::time_point time;
};

// ---------------------------------------------------------------------------------------------
// Filter: directives "target=level" and bare "level"; the longest matching target decides.

struct Directive {
  std::optional<std::string> target;  // none: applies to every target
  std::optional<Level> level;         // none: "off"
};

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> d) : directives_(std::move(d)) {}
  // Parses a comma-separated list; empty pieces are skipped. Nothing when any piece is bad.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view spec);
  [[nodiscard]] static std::optional<Directive> parse_directive(std::string_view piece);
  void add(Directive d) { directives_.push_back(std::move(d)); }
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }
  // Most verbose level any directive allows (to skip work early); none when nothing passes.
  [[nodiscard]] std::optional<Level> max_level() const;

 private:
  std::vector<Directive> directives_;
};

// ---------------------------------------------------------------------------------------------
// Sinks

class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& e) = 0;
};

// One JSON object per line (timestamp, level, fields, target, span, spans, threadName, threadId).
[[nodiscard]] std::string format_json_line(const Event& e);

// How much room the daily files may take; 0 means no limit (no allowance).
struct DailyFileLimits {
  // All day files ("<prefix>.YYYY-MM-DD") together. Whenever a day's file is opened, the oldest
  // other day files are deleted until they fit in this less the day's share (its limit and
  // allowance).
  std::uint64_t folder_bytes = 0;
  // One day's file (at most `folder_bytes` when that is set). A line below warning level that
  // would take the file past it is dropped, and so is every later such line of that day.
  std::uint64_t day_bytes = 0;
  // Room past `day_bytes` for warnings and errors alone (within `folder_bytes`). One that would
  // take the file past it is dropped, and so is every later line of that day. The first line
  // dropped in a run is replaced by one warning that says so.
  std::uint64_t warning_allowance_bytes = 0;
  // The target of the sink's own warnings: the one above, and the count of deleted day files
  // (written after the next event, so that a run's first event stays its first line).
  std::string notice_target = "pordavix_base::log";
};

// Writes JSON lines to one file per UTC day, "<prefix>.YYYY-MM-DD" in `folder`, appending.
// It opens the file of the current day at once and notes the next UTC midnight; an event
// stamped at or after that boundary opens the next day's file first. The change of file happens
// under the sink's lock, and each line is one write. Write failures drop the event; the next
// event tries again (reopening the file when it could not be opened). `limits` bound the day's
// file and the folder.
class DailyFileSink final : public Sink {
 public:
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;
  // `now` gives the time at which the first file is chosen (the system clock when empty).
  DailyFileSink(std::string folder, std::string prefix, Filter filter, TimeSource now = {},
                DailyFileLimits limits = {});
  ~DailyFileSink() override;
  [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
  void write(const Event& e) override;
  // The file name for the UTC day of t.
  [[nodiscard]] static std::string file_name_for(std::string_view prefix, std::chrono::system_clock::time_point t);
  [[nodiscard]] bool is_open() const;

 private:
  void open_for(std::chrono::system_clock::time_point t);
  // Deletes the oldest day files other than `keep` until the rest fit beside the day's share;
  // returns how many went.
  std::size_t trim_folder(const std::string& keep);
  void write_line(const std::string& line);
  void write_notice(std::chrono::system_clock::time_point t, std::string_view message, const Fields& fields);
  [[nodiscard]] std::uint64_t day_limit() const;
  [[nodiscard]] std::uint64_t warning_limit() const;
  std::string folder_;
  std::string prefix_;
  Filter filter_;
  DailyFileLimits limits_;
  mutable std::mutex mutex_;
  base::UniqueFd fd_;  // the open day file
  std::uint64_t day_size_ = 0;  // bytes in the open file
  bool over_day_limit_ = false;  // lines of this day below warning level are dropped
  bool over_allowance_ = false;  // every line of this day is dropped
  bool told_dropping_ = false;   // this run has said that lines of this day are dropped
  std::string trimmed_for_;     // the day file for which the folder was last trimmed
  std::size_t deleted_unreported_ = 0;  // day files deleted, told after the next event
  std::chrono::system_clock::time_point next_midnight_{};
};

// A captured event, for tests.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  nlohmann::ordered_json fields;        // without the message
  std::vector<std::string> span_names;  // outermost first
  nlohmann::ordered_json span_fields;   // merged fields of every span in scope, outer first
  std::optional<std::string> thread_name;
  std::string json_line;  // the line the file sink would write
};

// Records every event (all levels, all targets) while attached. For tests.
class CaptureSink final : public Sink {
 public:
  [[nodiscard]] bool enabled(Level, std::string_view) const override { return true; }
  void write(const Event& e) override;
  [[nodiscard]] std::vector<CapturedEvent> events() const;
  // Events with this message (and, when given, this target), in order.
  [[nodiscard]] std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Attaches a capture sink for the lifetime of the returned handle.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

// ---------------------------------------------------------------------------------------------
// A budget for one family of warnings that peers can cause at will: at most `per_window` of them
// are written in each window; the rest are counted by kind, and the count is written as one
// summary once the window has ended: with the next event of the family, or by the caller's
// `flush` when that window ends, whichever comes first.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(std::size_t per_window, Clock::duration window) : per_window_(per_window), window_(window) {}

  // What was not written since the last summary, by kind in order of first appearance.
  struct Summary {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    Clock::duration period{};  // from the start of the window of the first one to now
    [[nodiscard]] bool empty() const { return counts.empty(); }
    [[nodiscard]] std::uint64_t total() const;
  };
  struct Admission {
    bool log = false;  // the event may be written
    Summary summary;   // when not empty: write it before the event
    bool flush_later = false;   // call `flush` after `flush_after`, when this window ends
    Clock::duration flush_after{};
  };

  // An event that wants to be written at `now`.
  [[nodiscard]] Admission admit(std::string_view kind, Clock::time_point now);
  // An event that its caller does not write (a repeat it reported before): only counted.
  [[nodiscard]] Admission count_unlogged(std::string_view kind, Clock::time_point now);
  // The summary, if its window has ended by `now`; when it has not (the caller's timer ran
  // early, or a newer window holds events back), `flush_later` asks for another call.
  [[nodiscard]] Admission flush(Clock::time_point now);

 private:
  Admission step(std::string_view kind, Clock::time_point now, bool wants_log);
  Summary take_summary_locked(Clock::time_point now);
  const std::size_t per_window_;
  const Clock::duration window_;
  std::mutex mutex_;  // a leaf: nothing is taken while it is held
  bool started_ = false;
  Clock::time_point window_start_{};
  std::size_t written_ = 0;
  Clock::time_point held_since_{};
  bool flush_pending_ = false;
  std::vector<std::pair<std::string, std::uint64_t>> held_;
};

// ---------------------------------------------------------------------------------------------
// The process-wide facility

// Installs the main sink (replacing any before it). Capture sinks are kept apart.
void install(std::shared_ptr<Sink> sink);
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields = {},
          const Span& in_span = nullptr);

inline void error(std::string_view target, std::string_view message, const Fields& fields = {},
                  const Span& s = nullptr) {
  if (enabled(Level::Error, target)) emit(Level::Error, target, message, fields, s);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {},
                 const Span& s = nullptr) {
  if (enabled(Level::Warn, target)) emit(Level::Warn, target, message, fields, s);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {},
                 const Span& s = nullptr) {
  if (enabled(Level::Info, target)) emit(Level::Info, target, message, fields, s);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {},
                  const Span& s = nullptr) {
  if (enabled(Level::Debug, target)) emit(Level::Debug, target, message, fields, s);
}

}  // namespace pordavix::base::log

// Checks the filter before the fields are built, so a dropped event costs nothing:
//   PDX_LOG(Info, "pordavix_core::server", "client connected", {"peer", ip}, {"port", 5});
#define PDX_LOG(LEVEL, TARGET, MESSAGE, ...)                                                          \
  do {                                                                                              \
    if (::pordavix::base::log::enabled(::pordavix::base::log::Level::LEVEL, TARGET))                \
      ::pordavix::base::log::emit(::pordavix::base::log::Level::LEVEL, TARGET, MESSAGE,             \
                                  ::pordavix::base::log::Fields{__VA_ARGS__});                      \
  } while (0)

// The same inside a span.
#define PDX_LOG_IN(SPAN, LEVEL, TARGET, MESSAGE, ...)                                                \
  do {                                                                                              \
    if (::pordavix::base::log::enabled(::pordavix::base::log::Level::LEVEL, TARGET))                \
      ::pordavix::base::log::emit(::pordavix::base::log::Level::LEVEL, TARGET, MESSAGE,             \
                                  ::pordavix::base::log::Fields{__VA_ARGS__}, SPAN);                \
  } while (0)
