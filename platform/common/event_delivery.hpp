#pragma once
// The thread on which an emulation calls the handlers its subscribers registered: in the order
// the events were raised, never on the raising thread, as the platform calls back from threads
// of its own. The thread starts with the first event.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.hpp"

namespace pordavix::platform::emulation {

class EventDelivery {
 public:
  // `thread_name`: the delivery thread's name, which tests and logs see.
  explicit EventDelivery(std::string thread_name);
  // Delivers what is queued, then ends the thread (which runs on detached when the owner ends
  // on that very thread, from inside a handler).
  ~EventDelivery();
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  void post(std::function<void()> handler);
  void post_all(std::vector<std::function<void()>> handlers);
  // Blocks until every handler queued so far has returned and been released (not to be called
  // from a handler).
  void wait_idle();

 private:
  struct Queue;  // shared with the thread, so that it outlives an owner that ends on the thread
  static void run(const std::shared_ptr<Queue>& q);
  void start();
  std::shared_ptr<Queue> queue_;
  std::string thread_name_;
  std::optional<base::NamedThread> thread_;
  std::once_flag started_;
};

}  // namespace pordavix::platform::emulation
