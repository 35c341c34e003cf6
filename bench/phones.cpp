// The benchmark's WebSocket phones on Boost.Beast. Each phone runs on its own strand of the
// pool's io_context: one reader coroutine that stamps and hands over every frame, and one
// writer coroutine that drains the phone's queue of outgoing frames.
#include "bench/phones.hpp"

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace pordavix::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A limit for failures only: a port that some other program took meanwhile may accept the
// connection and never answer the handshake.
constexpr auto kHandshakeLimit = std::chrono::seconds(60);

// ------------------------------------------------------------------------------------------------
// Inbox

void Inbox::push(Clock::time_point at, std::string text) {
  {
    // The stamp and all three counters move for every frame, even with keep off. A type is
    // recognised only by this exact prefix, so a frame whose first key is not "type" is counted in
    // frames alone.
    std::lock_guard lock(mutex_);
    last_at_ = at;
    frames_.fetch_add(1);
    if (text.starts_with(R"({"type":"state")")) states_.fetch_add(1);
    if (text.starts_with(R"({"type":"media_reset")")) resets_.fetch_add(1);
    // With keep off this returns before the notify below, so no waiter is woken. A wait_for in
    // progress ends only at its deadline or at close.
    if (!keep_) return;
    frames_queue_.push_back(Received{at, std::move(text)});
  }
  cv_.notify_all();
}

// Sets closed_ under the lock, so a waiter cannot test it between the set and the notify and then
// miss the wake-up.
void Inbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<Received> Inbox::wait_for(const std::function<bool(std::string_view)>& match,
                                        std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so spurious wake-ups and non-matching frames never lengthen the
  // total wait.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Every frame taken here and not matched is gone for good: a later wait_for will not see it.
    while (!frames_queue_.empty()) {
      Received r = std::move(frames_queue_.front());
      frames_queue_.pop_front();
      if (match(r.text)) return r;
    }
    // Closed is tested only after the queue is drained, so frames that arrived before the
    // connection ended are still offered to match.
    if (closed_) return std::nullopt;
    // A frame that lands just as the deadline passes is still examined. The loop then waits again
    // with a past deadline, which times out at once and returns none.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && frames_queue_.empty()) return std::nullopt;
  }
}

void Inbox::clear() {
  std::lock_guard lock(mutex_);
  frames_queue_.clear();
}

// Turning keep off also drops the frames already queued, so a later wait cannot match stale
// frames.
void Inbox::set_keep(bool keep) {
  std::lock_guard lock(mutex_);
  keep_ = keep;
  if (!keep) frames_queue_.clear();
}

// Before the first frame this is the clock's epoch.
Clock::time_point Inbox::last_at() const {
  std::lock_guard lock(mutex_);
  return last_at_;
}

// ------------------------------------------------------------------------------------------------
// Pool

struct PhonePool::Impl {
  asio::io_context io;
  // Keeps run() from returning while no phone has work queued, so the threads last as long as the
  // pool.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

PhonePool::PhonePool(int threads) : impl_(std::make_unique<Impl>()) {
  // All threads run the one io_context. Each phone's handlers stay serialised by its own strand,
  // while different phones may run in parallel.
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

// The guard is dropped, then stop() abandons whatever handlers are still pending, and each thread
// is joined.
PhonePool::~PhonePool() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

// ------------------------------------------------------------------------------------------------
// Phone

struct Outgoing {
  std::string text;
  std::function<void(Clock::time_point)> on_write;
};

struct Phone::Impl {
  // The stream is built on the strand, so its completions run there too. The queue and the flags
  // below are touched only from that strand.
  explicit Impl(asio::strand<asio::io_context::executor_type> s) : strand(s), ws(s) {}
  asio::strand<asio::io_context::executor_type> strand;
  websocket::stream<tcp::socket> ws;
  std::deque<Outgoing> queue;
  // True while a write_frames coroutine is running. send spawns a new writer only when this is
  // false.
  bool writing = false;
  // Once set, send drops new frames and the writer stops after its current write.
  bool closing = false;
  Inbox inbox;
  // Set once, by the reader when it ends. close waits on it.
  std::promise<void> reader_done;
};

namespace {

// Returns an empty string on success and the failed step with its message otherwise.
asio::awaitable<std::string> handshake(std::shared_ptr<Phone::Impl> phone, std::uint16_t port) {
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  co_await phone->ws.next_layer().async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "connect: " + ec.message();
  // A phone sends each message at once; the agent's own socket options are what is measured.
  phone->ws.next_layer().set_option(tcp::no_delay(true), ec);
  phone->ws.text(true);
  phone->ws.auto_fragment(false);
  // Single messages up to 64 MiB are accepted. A larger one ends the read with an error, and with
  // it the reader.
  phone->ws.read_message_max(64u * 1024 * 1024);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kHandshakeLimit;
  // No idle timeout and no pings: a phone that stays quiet during a measurement is neither dropped
  // nor sent extra frames.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  phone->ws.set_option(limits);
  co_await phone->ws.async_handshake("127.0.0.1", "/", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "handshake: " + ec.message();
  co_return std::string();
}

asio::awaitable<void> read_frames(std::shared_ptr<Phone::Impl> phone) {
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await phone->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // The time is taken before the error test and before the buffer is copied into a string, so
    // the copy is not counted in the stamp.
    const auto at = Clock::now();
    if (ec) break;
    phone->inbox.push(at, beast::buffers_to_string(buffer.data()));
  }
  // The inbox is closed before the promise is set, so a close() that returns after the reader
  // ended always finds the inbox closed.
  phone->inbox.close();
  phone->reader_done.set_value();
}

asio::awaitable<void> write_frames(std::shared_ptr<Phone::Impl> phone) {
  while (!phone->queue.empty() && !phone->closing) {
    Outgoing out = std::move(phone->queue.front());
    phone->queue.pop_front();
    // on_write gets the moment just before the write is issued. If the write fails, the frames
    // still queued are never sent.
    if (out.on_write) out.on_write(Clock::now());
    beast::error_code ec;
    co_await phone->ws.async_write(asio::buffer(out.text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Cleared on the strand, so the next send sees it and starts a new writer.
  phone->writing = false;
}

asio::awaitable<void> close_link(std::shared_ptr<Phone::Impl> phone) {
  phone->closing = true;
  beast::error_code ec;
  // The close frame is a write: it waits for the write in flight.
  asio::steady_timer pause(phone->strand);
  // Beast allows one write at a time. This polls every millisecond until the running writer has
  // finished its current frame.
  while (phone->writing) {
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_await phone->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  // A failed close still shuts the socket, so the pending read fails and the reader ends.
  if (ec) {
    phone->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    phone->ws.next_layer().close(ec);
  }
}

}  // namespace

std::expected<std::unique_ptr<Phone>, std::string> Phone::connect(PhonePool& pool, std::uint16_t port) {
  auto impl = std::make_shared<Impl>(asio::make_strand(pool.impl().io));
  std::promise<std::string> result;
  auto done = result.get_future();
  // Completes through the promise, which lives on this stack; that holds only because done.get()
  // blocks until the handler has run. An exception inside the coroutine becomes the text
  // "handshake failed".
  asio::co_spawn(impl->strand, handshake(impl, port),
                 [&result](std::exception_ptr e, std::string error) {
                   result.set_value(e ? std::string("handshake failed") : std::move(error));
                 });
  std::string error = done.get();
  if (!error.empty()) return std::unexpected(error);
  // The reader starts only after a successful handshake, and only once per phone, as reader_done
  // requires.
  asio::co_spawn(impl->strand, read_frames(impl), asio::detached);
  return std::unique_ptr<Phone>(new Phone(std::move(impl)));
}

Phone::~Phone() { close(); }

void Phone::send(std::string text, std::function<void(Clock::time_point)> on_write) {
  // The lambda holds its own reference to Impl, so the frame is queued even if the Phone is
  // destroyed before the post runs.
  asio::post(impl_->strand, [impl = impl_, text = std::move(text), on_write = std::move(on_write)]() mutable {
    if (impl->closing) return;
    impl->queue.push_back(Outgoing{std::move(text), std::move(on_write)});
    if (impl->writing) return;
    impl->writing = true;
    asio::co_spawn(impl->strand, write_frames(impl), asio::detached);
  });
}

void Phone::close() {
  // impl_ is null after the first close, so a second call and the destructor return here;
  // get_future may be called only once.
  if (!impl_) return;
  auto reader = impl_->reader_done.get_future();
  asio::co_spawn(impl_->strand, close_link(impl_), asio::detached);
  // The agent answers the close; a reader that never ends is not waited for forever.
  (void)reader.wait_for(std::chrono::seconds(5));
  impl_.reset();
}

Inbox& Phone::inbox() { return impl_->inbox; }

}  // namespace pordavix::bench
