/*
 * A Filter parses comma-separated directives and decides by target prefix and level; a
 * process-wide registry holds one main sink and extra sinks, and emit hands each Event to every
 * sink whose filter accepts it. Spans chain to parents and record at creation whether any sink
 * wanted them. format_json_line renders one event as a JSON line, which DailyFileSink appends to a
 * per-UTC-day file under day and folder size limits and CaptureSink keeps for tests. RateLimiter
 * counts events per window and hands back summaries that the caller flushes after the delay it
 * returns.
 */
#include "base/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/thread.hpp"

namespace pordavix::base::log {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators; it is named as the most verbose level.
  return "TRACE";
}

std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = ascii_lowercase(s);
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

nlohmann::ordered_json Value::to_json() const {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, v_);
}

// ---------------------------------------------------------------------------------------------
// Filter

namespace {
// Targets are non-empty runs of letters, digits, '_', ':', '-' and '.', so a piece such as "a b"
// is rejected.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}
// A directive's level: a level name or "off" (no level at all).
struct LevelOrOff {
  // Valid with no level means "off"; invalid means the text was neither a level nor off.
  bool valid = false;
  std::optional<Level> level;
};
LevelOrOff parse_level_or_off(std::string_view s) {
  const std::string lower = ascii_lowercase(s);
  LevelOrOff out;
  if (lower == "off") {
    out.valid = true;
  } else if (auto l = parse_level(s)) {
    out.valid = true;
    out.level = *l;
  }
  return out;
}
}  // namespace

// A bare level or off sets the untargeted default ("warn"), a bare target keeps it at Trace
// ("net"), and target=level sets one target ("net=off"). In "a=b=c" the level part is "b=c", so
// the piece fails.
std::optional<Directive> Filter::parse_directive(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto l = parse_level_or_off(piece); l.valid) return Directive{std::nullopt, l.level};
    // A bare target keeps everything of that target.
    if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
    return std::nullopt;
  }
  auto target = piece.substr(0, eq);
  auto level = piece.substr(eq + 1);
  if (!valid_target(target)) return std::nullopt;
  auto l = parse_level_or_off(level);
  if (!l.valid) return std::nullopt;
  return Directive{std::string(target), l.level};
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // Splits on commas and skips empty pieces, so "info," and "info,,net=debug" parse; one bad piece
  // fails the whole spec. An empty spec yields no directives, which enables nothing.
  while (start <= spec.size()) {
    auto comma = spec.find(',', start);
    auto piece = spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::nullopt;
      out.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Filter(std::move(out));
}

// The longest targeted directive whose target is a plain string prefix of the event's target
// decides, the later one on equal lengths, so "net" also covers "network"; else the last
// untargeted one. With "info,net=debug", Debug passes on "net::tcp" but not on "db".
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_len = 0;
  const Directive* fallback = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      fallback = &d;
      continue;
    }
    if (target.starts_with(*d.target) && (!best || d.target->size() >= best_len)) {
      best = &d;
      best_len = d.target->size();
    }
  }
  const Directive* decide = best ? best : fallback;
  if (!decide || !decide->level) return false;
  // Passes when the event's level comes at or before the deciding directive's in the enum's order.
  return static_cast<int>(level) <= static_cast<int>(*decide->level);
}

// The latest level in enum order that any directive allows, or nullopt when every directive is off
// or there are none.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> out;
  for (const auto& d : directives_)
    if (d.level && (!out || *d.level > *out)) out = d.level;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Registry

namespace {
struct Registry {
  std::mutex mutex;
  std::shared_ptr<Sink> main;
  std::vector<std::shared_ptr<Sink>> extra;
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}
// Copies the list under the mutex so sinks are written without holding it; extras come first, the
// main sink last.
std::vector<std::shared_ptr<Sink>> current_sinks() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::shared_ptr<Sink>> out = r.extra;
  if (r.main) out.push_back(r.main);
  return out;
}
}  // namespace

void install(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.main = std::move(sink);
}
void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.extra.push_back(std::move(sink));
}
void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Removes by pointer identity; every copy of that pointer in the list goes.
  std::erase(r.extra, sink);
}

// True when any sink, main or extra, would take an event of this level and target.
bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.main && r.main->enabled(level, target)) return true;
  for (auto& s : r.extra)
    if (s->enabled(level, target)) return true;
  return false;
}

// Whether the span is enabled is fixed now, from the sinks installed at this moment, and never
// checked again.
Span span(Level level, std::string_view target, std::string_view name, Fields fields, Span parent) {
  auto d = std::make_shared<SpanData>(SpanData{std::string(name), std::string(target), level, std::move(fields),
                                               std::move(parent), enabled(level, target)});
  return d;
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields, const Span& in_span) {
  const SpanData* innermost = in_span.get();
  while (innermost && !innermost->enabled) innermost = innermost->parent.get();
  Event e{level, target, message, fields, innermost, std::chrono::system_clock::now()};
  for (auto& s : current_sinks()) {
    if (!s->enabled(level, target)) continue;
    try {
      s->write(e);
    } catch (...) {
      // A logging problem never stops the program; the event is dropped.
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Formatting

namespace {
using ojson = nlohmann::ordered_json;

ojson span_json(const SpanData& s) {
  ojson o = ojson::object();
  // Fields first, then name, so a field called "name" is overwritten by the span's name.
  for (const auto& f : s.fields) o[f.name] = f.value.to_json();
  o["name"] = s.name;
  return o;
}

// Outermost enabled span first, innermost last; disabled spans in between are left out.
std::vector<const SpanData*> span_chain(const SpanData* innermost) {
  std::vector<const SpanData*> chain;
  for (auto* s = innermost; s; s = s->parent.get())
    if (s->enabled) chain.push_back(s);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::string timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder and one
  // second is borrowed: one microsecond before the epoch gives secs -1 and frac 999999, formatted
  // as 23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}
}  // namespace

// ordered_json keeps insertion order: timestamp, level, fields, target, then span and spans when
// present, threadName when the thread has a name, and threadId.
std::string format_json_line(const Event& e) {
  ojson line = ojson::object();
  line["timestamp"] = timestamp(e.time);
  line["level"] = level_name(e.level);
  ojson fields = ojson::object();
  fields["message"] = e.message;
  for (const auto& f : e.fields) fields[f.name] = f.value.to_json();
  line["fields"] = std::move(fields);
  line["target"] = e.target;
  if (e.span) {
    // "span" is the innermost enabled span alone; "spans" lists the chain outermost first.
    line["span"] = span_json(*e.span);
    ojson spans = ojson::array();
    for (auto* s : span_chain(e.span)) spans.push_back(span_json(*s));
    line["spans"] = std::move(spans);
  }
  if (auto name = current_thread_name()) line["threadName"] = *name;
  line["threadId"] = fmt::format("ThreadId({})", current_thread_number());
  // Compact output; invalid UTF-8 is replaced instead of throwing, so any bytes in a field still
  // yield a line.
  std::string out = line.dump(-1, ' ', false, ojson::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Daily file sink

namespace {
// "<prefix>.YYYY-MM-DD": a day file of this sink.
bool is_day_file_name(std::string_view name, std::string_view prefix) {
  // Eleven characters follow the prefix: '.' and a ten-character date with dashes at its positions
  // 4 and 7 and digits elsewhere. Only the shape is checked.
  if (name.size() != prefix.size() + 11 || !name.starts_with(prefix) || name[prefix.size()] != '.') return false;
  const std::string_view date = name.substr(prefix.size() + 1);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !std::isdigit(static_cast<unsigned char>(date[i]))) return false;
  }
  return true;
}
}  // namespace

// open_for runs under mutex_ at every call, so the constructor takes it as well; an empty time
// source means the system clock.
DailyFileSink::DailyFileSink(std::string folder, std::string prefix, Filter filter, TimeSource now,
                             DailyFileLimits limits)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), filter_(std::move(filter)), limits_(std::move(limits)) {
  std::lock_guard lock(mutex_);
  open_for(now ? now() : std::chrono::system_clock::now());
}

DailyFileSink::~DailyFileSink() = default;

bool DailyFileSink::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

bool DailyFileSink::is_open() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(fd_);
}

std::string DailyFileSink::file_name_for(std::string_view prefix, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The effective day limit, 0 meaning none: a folder limit of 0 keeps the day limit, and a day
// limit of 0 or above the folder's becomes the folder's. Day 50 with folder 30 gives 30; day 20
// with folder 30 gives 20.
std::uint64_t DailyFileSink::day_limit() const {
  if (limits_.folder_bytes == 0) return limits_.day_bytes;
  if (limits_.day_bytes == 0 || limits_.day_bytes > limits_.folder_bytes) return limits_.folder_bytes;
  return limits_.day_bytes;
}

// The day's limit and its allowance for warnings and errors, within the folder's limit.
std::uint64_t DailyFileSink::warning_limit() const {
  const std::uint64_t day = day_limit();
  if (day == 0) return 0;
  // The allowance is cut to the room below the uint64 maximum, so the sum cannot wrap.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - day;
  const std::uint64_t limit = day + std::min(limits_.warning_allowance_bytes, room);
  // Day 100, allowance 20, folder 110: 120, capped to 110.
  return limits_.folder_bytes > 0 ? std::min(limit, limits_.folder_bytes) : limit;
}

// Returns how many other day files were deleted. Only names of this prefix's day shape count, keep
// is left out, and symlinks and non-regular files are skipped.
std::size_t DailyFileSink::trim_folder(const std::string& keep) {
  const UniqueDir dir(::opendir(folder_.c_str()));
  if (!dir) return 0;
  const int dfd = ::dirfd(dir.get());
  struct DayFile {
    std::string name;
    std::uint64_t size;
  };
  std::vector<DayFile> others;
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == keep || !is_day_file_name(name, prefix_)) continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    others.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size)});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  // The date in the name orders the days: the oldest go first.
  std::sort(others.begin(), others.end(), [](const DayFile& a, const DayFile& b) { return a.name < b.name; });
  // Called only when folder_bytes is above 0, where warning_limit never exceeds it; this leaves
  // room for today's file to reach its full limit. Folder 110 with warning limit 110 gives budget
  // 0, so every other day file goes.
  const std::uint64_t budget = limits_.folder_bytes - warning_limit();
  std::size_t deleted = 0;
  for (const auto& f : others) {
    if (total <= budget) break;
    // A file that cannot be removed stays counted, and the loop moves on to the next newer one.
    if (::unlinkat(dfd, f.name.c_str(), 0) != 0) continue;
    total -= f.size;
    ++deleted;
  }
  return deleted;
}

void DailyFileSink::open_for(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Closes the previous file and resets the per-day counters and flags before anything can fail.
  fd_.reset();
  next_midnight_ = floor<days>(t) + days(1);
  day_size_ = 0;
  over_day_limit_ = false;
  over_allowance_ = false;
  told_dropping_ = false;
  const std::string name = file_name_for(prefix_, t);
  // Once per day, not on every retry of a file that cannot be opened.
  std::size_t deleted = 0;
  if (limits_.folder_bytes > 0 && trimmed_for_ != name) {
    trimmed_for_ = name;
    deleted = trim_folder(name);
  }
  const std::string path = folder_ + "/" + name;
  // Appends, so a restart on the same day continues the file; created with owner read and write
  // only.
  fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_) return;
  struct stat st {};
  // Starting from the existing size keeps the limits true across restarts.
  if (::fstat(fd_.get(), &st) == 0) day_size_ = static_cast<std::uint64_t>(st.st_size);
  deleted_unreported_ += deleted;
}

void DailyFileSink::write_line(const std::string& line) {
  // The whole line under the sink's lock, so that lines of different threads never interleave.
  if (base::write_all(fd_.get(), line)) {
    day_size_ += line.size();
    return;
  }
  // Part of the line may have landed before the failure: the file says how much.
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0) day_size_ = static_cast<std::uint64_t>(st.st_size);
}

void DailyFileSink::write_notice(std::chrono::system_clock::time_point t, std::string_view message,
                                 const Fields& fields) {
  if (!filter_.enabled(Level::Warn, limits_.notice_target)) return;
  // Notices carry no span and go through this sink's filter as warnings of the notice target.
  write_line(format_json_line(Event{Level::Warn, limits_.notice_target, message, fields, nullptr, t}));
}

void DailyFileSink::write(const Event& e) {
  // Formatted before taking the lock, so concurrent writers contend only for the write itself.
  std::string line = format_json_line(e);
  std::lock_guard lock(mutex_);
  // Also retried on every event while no file is open.
  if (e.time >= next_midnight_ || !fd_) open_for(e.time);
  if (!fd_) return;
  bool dropped = false;
  if (const auto limit = day_limit(); limit > 0) {
    // Past the day's limit a flood of lesser events still leaves room for the warnings and
    // errors that follow it; past their allowance too, the rest of the day is dropped.
    const bool warning = e.level <= Level::Warn;
    const auto allowed = warning_limit();
    // Flags stick until open_for resets them for the next day. Limit 100, allowance limit 120, day
    // size 90: an info line of 20 reaches 110 and is dropped, while a warning of 20 still fits and
    // is written.
    if (warning && day_size_ + line.size() > allowed) over_allowance_ = true;
    if (over_allowance_ || (!warning && day_size_ + line.size() > limit)) over_day_limit_ = true;
    dropped = warning ? over_allowance_ : over_day_limit_;
    // Once a run; the notice goes past the limits by its own length.
    if (dropped && !told_dropping_) {
      told_dropping_ = true;
      write_notice(e.time,
                   "log file size limit reached; further events of this UTC day are dropped, except warnings "
                   "and errors within allowance_bytes more",
                   {{"limit_bytes", limit}, {"allowance_bytes", allowed - limit}});
    }
  }
  if (!dropped) write_line(line);
  // After the event, so that a run's first line stays its own first event.
  if (deleted_unreported_ > 0) {
    write_notice(e.time, "log folder over its size limit; the oldest day files were deleted",
                 {{"deleted", deleted_unreported_}, {"limit_bytes", limits_.folder_bytes}});
    deleted_unreported_ = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Rate limiter

std::uint64_t RateLimiter::Summary::total() const {
  std::uint64_t n = 0;
  for (const auto& [kind, count] : counts) n += count;
  return n;
}

// Logged while the window has written fewer than per_window_ events; otherwise counted under kind.
RateLimiter::Admission RateLimiter::admit(std::string_view kind, Clock::time_point now) {
  return step(kind, now, true);
}

RateLimiter::Admission RateLimiter::count_unlogged(std::string_view kind, Clock::time_point now) {
  return step(kind, now, false);
}

RateLimiter::Summary RateLimiter::take_summary_locked(Clock::time_point now) {
  Summary s;
  s.counts = std::move(held_);
  held_.clear();
  // period runs from the opening of the window in which the first held event arrived; a clock
  // behind it gives zero.
  s.period = now > held_since_ ? now - held_since_ : Clock::duration::zero();
  return s;
}

RateLimiter::Admission RateLimiter::step(std::string_view kind, Clock::time_point now, bool wants_log) {
  std::lock_guard lock(mutex_);
  Admission out;
  // A clock behind the window's start (another clock, in tests) opens a window too.
  if (!started_ || now < window_start_ || now - window_start_ >= window_) {
    if (!held_.empty()) out.summary = take_summary_locked(now);
    started_ = true;
    window_start_ = now;
    written_ = 0;
  }
  if (wants_log && written_ < per_window_) {
    ++written_;
    out.log = true;
    return out;
  }
  if (held_.empty()) held_since_ = window_start_;
  auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == kind; });
  if (it == held_.end())
    held_.emplace_back(std::string(kind), 1);
  else
    ++it->second;
  // Only the first held event while no flush is pending asks the caller to schedule flush, after
  // the time left in the current window.
  if (!flush_pending_) {
    flush_pending_ = true;
    out.flush_later = true;
    out.flush_after = window_start_ + window_ - now;
  }
  return out;
}

// Called once the scheduled delay has passed. Nothing held gives an empty result; still inside the
// window re-arms for its remaining time; otherwise the held counts come back as a summary.
RateLimiter::Admission RateLimiter::flush(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Admission out;
  flush_pending_ = false;
  if (held_.empty()) return out;
  // A new window may have opened in step since the flush was scheduled, so the check uses the
  // current window.
  if (now >= window_start_ && now - window_start_ < window_) {
    flush_pending_ = true;
    out.flush_later = true;
    out.flush_after = window_start_ + window_ - now;
    return out;
  }
  out.summary = take_summary_locked(now);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Capture

void CaptureSink::write(const Event& e) {
  // The event is turned into owned values outside the lock; only the append is guarded.
  CapturedEvent c;
  c.level = e.level;
  c.target = std::string(e.target);
  c.message = std::string(e.message);
  c.fields = ojson::object();
  for (const auto& f : e.fields) c.fields[f.name] = f.value.to_json();
  c.span_fields = ojson::object();
  for (auto* s : span_chain(e.span)) {
    c.span_names.push_back(s->name);
    // Span fields are merged outermost first, so an inner span's field overrides an outer one of
    // the same name.
    for (const auto& f : s->fields) c.span_fields[f.name] = f.value.to_json();
  }
  c.thread_name = current_thread_name();
  c.json_line = format_json_line(e);
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(c));
}

std::vector<CapturedEvent> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> CaptureSink::with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// The capture sees events only while this object lives; the destructor takes it out of the
// registry.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace pordavix::base::log
