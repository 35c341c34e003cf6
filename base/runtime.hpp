#pragma once
// The multi-threaded asynchronous runtime: one io_context run by worker threads, and a separate
// pool for blocking calls. Tasks are C++20 coroutines (boost::asio::awaitable).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/thread.hpp"

namespace pordavix::base {

class Runtime {
 public:
  // workers: threads running the io_context; blocking_threads: size of the blocking pool.
  explicit Runtime(std::size_t workers = 2, std::size_t blocking_threads = 8, std::string name = "pordavix-rt");
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context, joins the workers, then the blocking pool.
  ~Runtime();

  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] boost::asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops running tasks; pending ones are destroyed with the runtime.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<NamedThread> workers_;
  bool stopped_ = false;
};

}  // namespace pordavix::base
