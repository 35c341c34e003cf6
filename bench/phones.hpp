#pragma once
// Phones of the benchmark: WebSocket clients over loopback, run on a small pool of client
// threads. Every frame a phone receives is stamped with the monotonic clock the moment its read
// completes and handed to the phone's inbox; the benchmark's main thread waits on the inboxes.
// Beast lives only in phones.cpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pordavix::bench {

using Clock = std::chrono::steady_clock;

struct Received {
  Clock::time_point at;
  std::string text;
};

// The frames one phone received, oldest first. With keep off only the counters move.
class Inbox {
 public:
  void push(Clock::time_point at, std::string text);
  void close();
  // Takes frames until one satisfies the predicate (the others are dropped); none on timeout
  // or when the connection ended first.
  std::optional<Received> wait_for(const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout);
  void clear();
  void set_keep(bool keep);
  [[nodiscard]] std::uint64_t frames() const { return frames_.load(); }
  // Frames by type, told apart by their first key ({"type":"state",...}).
  [[nodiscard]] std::uint64_t state_frames() const { return states_.load(); }
  [[nodiscard]] std::uint64_t reset_frames() const { return resets_.load(); }
  [[nodiscard]] Clock::time_point last_at() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Received> frames_queue_;
  bool keep_ = true;
  bool closed_ = false;
  Clock::time_point last_at_{};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> states_{0};
  std::atomic<std::uint64_t> resets_{0};
};

// The client threads that run every phone's reads and writes.
class PhonePool {
 public:
  explicit PhonePool(int threads);
  ~PhonePool();
  PhonePool(const PhonePool&) = delete;
  PhonePool& operator=(const PhonePool&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One phone: a WebSocket connection to the agent.
class Phone {
 public:
  // Connects to 127.0.0.1:port and completes the WebSocket handshake (blocks the caller).
  [[nodiscard]] static std::expected<std::unique_ptr<Phone>, std::string> connect(PhonePool& pool, std::uint16_t port);
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Queues one text frame; on_write, when given, is called with the time its write starts.
  void send(std::string text, std::function<void(Clock::time_point)> on_write = {});
  // Closes the connection and waits until its reader has ended.
  void close();
  Inbox& inbox();

  struct Impl;

 private:
  explicit Phone(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pordavix::bench
