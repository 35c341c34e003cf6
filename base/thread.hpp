#pragma once
// Named OS threads with a chosen stack size, and the name and number of the calling thread
// (what log lines carry as threadName and threadId).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pordavix::base {

// A joinable thread. The destructor joins when the thread was neither joined nor detached.
class NamedThread {
 public:
  NamedThread();
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  [[nodiscard]] bool joinable() const { return state_ != nullptr; }
  void join();
  void detach();
  // True when called from this thread itself.
  [[nodiscard]] bool is_current() const;

 private:
  friend std::optional<NamedThread> spawn_named(std::string name, std::size_t stack_bytes,
                                                std::move_only_function<void()> fn);
  struct State;
  std::unique_ptr<State> state_;
};

// Starts fn on a new thread called name with the given stack size (0: the system default). fn
// may own move-only parts (channel ends, sockets) that the thread takes. Returns nothing when the thread could not be created; errno then holds the reason.
[[nodiscard]] std::optional<NamedThread> spawn_named(std::string name, std::size_t stack_bytes,
                                                     std::move_only_function<void()> fn);

// Names the calling thread (for threads not made by spawn_named, such as runtime workers).
void set_current_thread_name(std::string name);
// The calling thread's name, if it has one. The process's first thread is "main".
[[nodiscard]] std::optional<std::string> current_thread_name();
// A small number unique to the calling thread for the life of the process; the main thread is 1.
[[nodiscard]] std::uint64_t current_thread_number();

}  // namespace pordavix::base
