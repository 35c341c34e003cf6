#pragma once
// A scriptable MediaBackend for the tests of the phone link service: set the sessions and the
// current id, answer commands by script, record every call, fail any operation, hold any
// operation until the test lets it go, and push events.
//
//   auto media = std::make_shared<FakeMediaBackend>();
//   media->set_sessions({snapshot});
//   auto gate = media->block("run_command_with");   // the next calls wait here
//   ... gate->wait_entered(1); gate->release();
//   media->fail("run_command_with", MediaError::unsupported());
//   EXPECT_EQ(media->calls()[0].command, MediaCommand{MediaCommand::Pause{}});
//
// Operation names: "list_sessions", "active_session_id", "run_command", "session_artwork",
// "take_media_events", "player_processes", "run_selected_command", "run_command_with",
// "session_is_live", "prepare_session". `run_command` and `run_selected_command` also go
// through the "run_command_with" script, gate and failure, as the real backends do.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/media/model.hpp"

namespace pordavix::core {

class FakeMediaBackend final : public MediaBackend {
 public:
  // One recorded call of an operation that takes arguments.
  struct Call {
    std::string operation;
    std::string session_id;
    std::optional<MediaCommand> command;
    bool selected_player = false;
    std::optional<std::string> window_identity;
    base::log::Span span;
  };

  // Holds calls of one operation until released. Calls that arrive after release pass.
  class Gate {
   public:
    // Waits until at least n calls have arrived at the gate; false on timeout.
    bool wait_entered(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
      std::unique_lock lock(mutex_);
      return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
    }
    void release() {
      {
        std::lock_guard lock(mutex_);
        released_ = true;
      }
      cv_.notify_all();
    }
    [[nodiscard]] std::size_t entered() const {
      std::lock_guard lock(mutex_);
      return entered_;
    }

   private:
    friend class FakeMediaBackend;
    void pass() {
      std::unique_lock lock(mutex_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t entered_ = 0;
    bool released_ = false;
  };

  using CommandScript =
      std::function<std::expected<PlayerKeys, MediaError>(std::string_view session_id, const MediaCommand&, bool)>;
  using PrepareScript = std::function<std::expected<SessionSnapshot, MediaError>(
      std::string_view session_id, const std::optional<std::string>& window_identity)>;

  FakeMediaBackend() {
    auto [tx, rx] = base::unbounded_channel<MediaEvent>();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
  }

  // --- scripting ------------------------------------------------------------------------------

  void set_sessions(std::vector<SessionSnapshot> sessions) {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(sessions);
  }
  // Replaces the snapshot with the same id, or appends it.
  void upsert_session(SessionSnapshot s) {
    std::lock_guard lock(mutex_);
    for (auto& existing : sessions_) {
      if (existing.id == s.id) {
        existing = std::move(s);
        return;
      }
    }
    sessions_.push_back(std::move(s));
  }
  void remove_session(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const SessionSnapshot& s) { return s.id == id; });
  }
  void set_active_session_id(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    active_ = std::move(id);
  }
  void set_artwork(std::string session_id, std::optional<Artwork> artwork) {
    std::lock_guard lock(mutex_);
    artwork_[std::move(session_id)] = std::move(artwork);
  }
  void set_player_processes(std::vector<PlayerProcess> processes) {
    std::lock_guard lock(mutex_);
    processes_ = std::move(processes);
  }
  // Answers commands; without a script a command succeeds with ("unknown", "native") when its
  // session is listed and available, and fails with SessionNotFound otherwise.
  void set_command_script(CommandScript script) {
    std::lock_guard lock(mutex_);
    command_script_ = std::move(script);
  }
  // Answers prepare_session; without a script it returns the listed snapshot or Unavailable.
  void set_prepare_script(PrepareScript script) {
    std::lock_guard lock(mutex_);
    prepare_script_ = std::move(script);
  }
  // Every later call of the operation fails with the error (operations without an error result
  // answer their empty value: no artwork, false, an empty list).
  void fail(std::string operation, MediaError error) {
    std::lock_guard lock(mutex_);
    failures_[std::move(operation)] = std::move(error);
  }
  void clear_failure(const std::string& operation) {
    std::lock_guard lock(mutex_);
    failures_.erase(operation);
  }
  // Later calls of the operation wait at the returned gate until it is released.
  std::shared_ptr<Gate> block(std::string operation) {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(mutex_);
    gates_[std::move(operation)] = gate;
    return gate;
  }
  // Sends an event to whoever took the receiver; false when it is gone.
  bool emit(MediaEvent event) {
    std::lock_guard lock(mutex_);
    return events_tx_.send(std::move(event));
  }
  // Closes the event channel from the sending side.
  void close_events() {
    std::lock_guard lock(mutex_);
    events_tx_ = {};
  }

  // --- inspection -----------------------------------------------------------------------------

  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::vector<Call> calls_of(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.operation == operation) out.push_back(c);
    return out;
  }
  // Waits until at least n calls were recorded; false on timeout.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return calls_cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  // --- MediaBackend ---------------------------------------------------------------------------

  [[nodiscard]] std::vector<SessionSnapshot> list_sessions() const override {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  [[nodiscard]] std::optional<std::string> active_session_id() const override {
    std::lock_guard lock(mutex_);
    return active_;
  }
  [[nodiscard]] std::expected<void, MediaError> run_command(std::string_view session_id, MediaCommand command,
                                                            base::log::Span span = nullptr) override {
    record({"run_command", std::string(session_id), command, false, std::nullopt, span});
    auto r = command_result(session_id, command, false);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  [[nodiscard]] std::optional<Artwork> session_artwork(std::string_view session_id) override {
    record({"session_artwork", std::string(session_id), std::nullopt, false, std::nullopt, nullptr});
    pass_gate("session_artwork");
    std::lock_guard lock(mutex_);
    if (failures_.contains("session_artwork")) return std::nullopt;
    auto it = artwork_.find(std::string(session_id));
    if (it == artwork_.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::optional<base::Receiver<MediaEvent>> take_media_events() override {
    std::lock_guard lock(mutex_);
    if (!events_rx_) return std::nullopt;
    auto rx = std::move(events_rx_);
    events_rx_.reset();
    return rx;
  }
  [[nodiscard]] std::vector<PlayerProcess> player_processes() override {
    pass_gate("player_processes");
    std::lock_guard lock(mutex_);
    if (failures_.contains("player_processes")) return {};
    return processes_;
  }
  [[nodiscard]] std::expected<void, MediaError> run_selected_command(std::string_view session_id,
                                                                     MediaCommand command,
                                                                     base::log::Span span = nullptr) override {
    record({"run_selected_command", std::string(session_id), command, true, std::nullopt, span});
    auto r = command_result(session_id, command, true);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  [[nodiscard]] std::expected<PlayerKeys, MediaError> run_command_with(std::string_view session_id,
                                                                      MediaCommand command, bool selected_player,
                                                                      base::log::Span span = nullptr) override {
    record({"run_command_with", std::string(session_id), command, selected_player, std::nullopt, span});
    return command_result(session_id, command, selected_player);
  }
  [[nodiscard]] bool session_is_live(std::string_view session_id) override {
    record({"session_is_live", std::string(session_id), std::nullopt, false, std::nullopt, nullptr});
    pass_gate("session_is_live");
    std::lock_guard lock(mutex_);
    if (failures_.contains("session_is_live")) return false;
    for (const auto& s : sessions_)
      if (s.id == session_id && s.available) return true;
    return false;
  }
  [[nodiscard]] std::expected<SessionSnapshot, MediaError> prepare_session(
      std::string_view session_id, std::optional<std::string> window_identity,
      base::log::Span span = nullptr) override {
    record({"prepare_session", std::string(session_id), std::nullopt, false, window_identity, span});
    pass_gate("prepare_session");
    PrepareScript script;
    {
      std::lock_guard lock(mutex_);
      if (auto it = failures_.find("prepare_session"); it != failures_.end()) return std::unexpected(it->second);
      script = prepare_script_;
    }
    if (script) return script(session_id, window_identity);
    std::lock_guard lock(mutex_);
    for (const auto& s : sessions_)
      if (s.id == session_id && s.available) return s;
    return std::unexpected(MediaError::unavailable());
  }

 private:
  void record(Call c) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(c));
    }
    calls_cv_.notify_all();
  }
  void pass_gate(const std::string& operation) {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mutex_);
      if (auto it = gates_.find(operation); it != gates_.end()) gate = it->second;
    }
    if (gate) gate->pass();
  }
  std::expected<PlayerKeys, MediaError> command_result(std::string_view session_id, const MediaCommand& command,
                                                       bool selected_player) {
    pass_gate("run_command_with");
    CommandScript script;
    {
      std::lock_guard lock(mutex_);
      if (auto it = failures_.find("run_command_with"); it != failures_.end()) return std::unexpected(it->second);
      script = command_script_;
    }
    if (script) return script(session_id, command, selected_player);
    std::lock_guard lock(mutex_);
    for (const auto& s : sessions_)
      if (s.id == session_id && s.available) return PlayerKeys{"unknown", "native"};
    return std::unexpected(MediaError::session_not_found(std::string(session_id)));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable calls_cv_;
  std::vector<SessionSnapshot> sessions_;
  std::optional<std::string> active_;
  std::map<std::string, std::optional<Artwork>, std::less<>> artwork_;
  std::vector<PlayerProcess> processes_;
  CommandScript command_script_;
  PrepareScript prepare_script_;
  std::map<std::string, MediaError, std::less<>> failures_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> gates_;
  std::vector<Call> calls_;
  base::Sender<MediaEvent> events_tx_;
  std::optional<base::Receiver<MediaEvent>> events_rx_;
};

}  // namespace pordavix::core
