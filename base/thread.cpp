#include "base/thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdio>

#include <atomic>
#include <cerrno>
#include <utility>

namespace pordavix::base {
namespace {

std::atomic<std::uint64_t> next_thread_number{1};

struct ThreadIdentity {
  std::uint64_t number = next_thread_number.fetch_add(1);
  std::optional<std::string> name;
};

ThreadIdentity& identity() {
  thread_local ThreadIdentity id;
  return id;
}

// Runs during static initialisation, which happens on the process's first thread.
struct MainThreadNamer {
  MainThreadNamer() { identity().name = "main"; }
} main_thread_namer;

}  // namespace

struct NamedThread::State {
  pthread_t handle{};
};

NamedThread::NamedThread() = default;
NamedThread::NamedThread(NamedThread&&) noexcept = default;
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    state_ = std::move(other.state_);
  }
  return *this;
}
NamedThread::~NamedThread() {
  if (joinable()) join();
}

void NamedThread::join() {
  if (!state_) return;
  if (pthread_equal(state_->handle, pthread_self())) {
    // Joining oneself would deadlock; the thread is left to end by itself.
    pthread_detach(state_->handle);
  } else {
    pthread_join(state_->handle, nullptr);
  }
  state_.reset();
}

void NamedThread::detach() {
  if (!state_) return;
  pthread_detach(state_->handle);
  state_.reset();
}

bool NamedThread::is_current() const {
  return state_ && pthread_equal(state_->handle, pthread_self());
}

namespace {
struct StartArgs {
  std::string name;
  std::move_only_function<void()> fn;
};

void* thread_main(void* raw) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  set_current_thread_name(args->name);
  // An exception that escapes the thread's function ends this thread only, as the owners of
  // named threads expect (they see the thread's channel close); it must not end the process.
  try {
    args->fn();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::fprintf(stderr, "pordavix: thread %s ended by an exception\n", args->name.c_str());
  }
  return nullptr;
}
}  // namespace

std::optional<NamedThread> spawn_named(std::string name, std::size_t stack_bytes,
                                       std::move_only_function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  auto args = std::make_unique<StartArgs>(StartArgs{std::move(name), std::move(fn)});
  pthread_t handle{};
  int rc = pthread_create(&handle, &attr, &thread_main, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  args.release();
  NamedThread t;
  t.state_ = std::make_unique<NamedThread::State>();
  t.state_->handle = handle;
  return t;
}

void set_current_thread_name(std::string name) {
  // The kernel keeps 15 bytes of a name; our own copy keeps it whole.
  std::string kernel_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel_name.c_str());
  identity().name = std::move(name);
}

std::optional<std::string> current_thread_name() { return identity().name; }

std::uint64_t current_thread_number() { return identity().number; }

}  // namespace pordavix::base
