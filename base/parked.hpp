#pragma once
// A completion handler parked until another thread releases it: the waiter of a Notifier or of
// an AsyncMutex. Every parked handler is registered with the execution context of its executor.
// When that context shuts down (the runtime is destroyed), the registry destroys the handlers it
// still holds, so the suspended tasks end with the context instead of leaking, and a release
// that comes later finds nothing to resume rather than posting to a context that is gone.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pordavix::base::detail {

class ParkedHandler {
 public:
  ParkedHandler(boost::asio::any_io_executor ex, boost::asio::any_completion_handler<void()> h)
      : executor_(std::move(ex)), handler_(std::move(h)) {}

  // Posts the handler to its executor. False when it was already taken (resumed before, or
  // destroyed with its context). Posted as a continuation of the running handler: released from
  // a runtime worker (a push waking a hundred connections, say), the handlers queue on that
  // worker and run there once its handler returns, instead of each waking another worker; from
  // any other thread it is an ordinary post.
  bool resume() {
    std::optional<boost::asio::any_completion_handler<void()>> h;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return false;
      h = std::move(handler_);
      handler_.reset();
    }
    auto ex = executor_;
    namespace execution = boost::asio::execution;
    boost::asio::prefer(ex, execution::blocking.never, execution::relationship.continuation)
        .execute([h = std::move(*h)]() mutable { std::move(h)(); });
    return true;
  }

  // Takes the handler without running it (the context is shutting down).
  std::optional<boost::asio::any_completion_handler<void()>> abandon() {
    std::lock_guard lock(mutex_);
    auto h = std::move(handler_);
    handler_.reset();
    return h;
  }

 private:
  std::mutex mutex_;
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::any_completion_handler<void()>> handler_;
};

// The per-context registry of parked handlers.
class ParkedRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedRegistry;
  static inline boost::asio::execution_context::id id;

  explicit ParkedRegistry(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<ParkedHandler>& p) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= prune_at_) {
      std::erase_if(entries_, [](const auto& w) { return w.expired(); });
      prune_at_ = entries_.size() * 2 + 64;
    }
    entries_.push_back(p);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ParkedHandler>> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(entries_);
    }
    // Take every handler first, then destroy them: destroying one task may release another
    // parked handler, which must then find nothing to post.
    std::vector<boost::asio::any_completion_handler<void()>> taken;
    for (auto& w : entries)
      if (auto p = w.lock())
        if (auto h = p->abandon()) taken.push_back(std::move(*h));
    taken.clear();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ParkedHandler>> entries_;
  std::size_t prune_at_ = 64;
};

// Parks a handler on its associated executor's context.
template <class Handler>
std::shared_ptr<ParkedHandler> park(Handler handler) {
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  auto p = std::make_shared<ParkedHandler>(ex, boost::asio::any_completion_handler<void()>(std::move(handler)));
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  boost::asio::use_service<ParkedRegistry>(ctx).add(p);
  return p;
}

}  // namespace pordavix::base::detail
