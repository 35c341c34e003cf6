#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}
// A directive's level: a level name or "off" (no level at all).
struct LevelOrOff {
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
  return static_cast<int>(level) <= static_cast<int>(*decide->level);
}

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
  std::erase(r.extra, sink);
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.main && r.main->enabled(level, target)) return true;
  for (auto& s : r.extra)
    if (s->enabled(level, target)) return true;
  return false;
}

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
  for (const auto& f : s.fields) o[f.name] = f.value.to_json();
  o["name"] = s.name;
  return o;
}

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
    line["span"] = span_json(*e.span);
    ojson spans = ojson::array();
    for (auto* s : span_chain(e.span)) spans.push_back(span_json(*s));
    line["spans"] = std::move(spans);
  }
  if (auto name = current_thread_name()) line["threadName"] = *name;
  line["threadId"] = fmt::format("ThreadId({})", current_thread_number());
  std::string out = line.dump(-1, ' ', false, ojson::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Daily file sink

DailyFileSink::DailyFileSink(std::string folder, std::string prefix, Filter filter, TimeSource now)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), filter_(std::move(filter)) {
  std::lock_guard lock(mutex_);
  open_for(now ? now() : std::chrono::system_clock::now());
}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool DailyFileSink::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

bool DailyFileSink::is_open() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

std::string DailyFileSink::file_name_for(std::string_view prefix, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void DailyFileSink::open_for(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  next_midnight_ = floor<days>(t) + days(1);
  std::string path = folder_ + "/" + file_name_for(prefix_, t);
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void DailyFileSink::write(const Event& e) {
  std::string line = format_json_line(e);
  std::lock_guard lock(mutex_);
  if (e.time >= next_midnight_ || fd_ < 0) open_for(e.time);
  if (fd_ < 0) return;
  // One write of the whole line, so that lines of different threads never interleave.
  while (::write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------------------------
// Capture

void CaptureSink::write(const Event& e) {
  CapturedEvent c;
  c.level = e.level;
  c.target = std::string(e.target);
  c.message = std::string(e.message);
  c.fields = ojson::object();
  for (const auto& f : e.fields) c.fields[f.name] = f.value.to_json();
  c.span_fields = ojson::object();
  for (auto* s : span_chain(e.span)) {
    c.span_names.push_back(s->name);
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

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace pordavix::base::log
