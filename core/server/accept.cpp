#include "core/server/accept.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"

namespace pordavix::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "pordavix_core::server";

// After an accept failure that says the process is out of resources, wait a moment rather than
// spin on the same error.
constexpr auto kResourcePause = std::chrono::milliseconds(100);

struct ListenerState {
  explicit ListenerState(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  AcceptHandler on_accept;
  bool closing = false;
};

std::error_code errno_code() { return {errno, std::system_category()}; }

bool is_resource_error(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Waits for the listener to become readable and takes every queued connection with accept4, so
// that each socket is close-on-exec from its first moment.
asio::awaitable<void> accept_loop(std::shared_ptr<ListenerState> st) {
  for (;;) {
    boost::system::error_code ec;
    co_await st->acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (st->closing || !st->acceptor.is_open()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      PDX_LOG(Warn, kTarget, fmt::format("accept failed: {}", ec.message()));
      co_await base::sleep_for(kResourcePause);
      continue;
    }
    for (;;) {
      base::UniqueFd fd(::accept4(st->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR) continue;
        PDX_LOG(Warn, kTarget, fmt::format("accept failed: {}", base::io_error_text(std::error_code(err, std::system_category()))));
        if (is_resource_error(err)) co_await base::sleep_for(kResourcePause);
        break;
      }
      tcp::socket socket(st->acceptor.get_executor());
      boost::system::error_code aec;
      socket.assign(tcp::v4(), fd.get(), aec);
      if (aec) {
        PDX_LOG(Warn, kTarget, fmt::format("accept failed: {}", aec.message()));
        continue;
      }
      (void)fd.release();  // the socket owns it now
      st->on_accept(std::move(socket));
    }
  }
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
}

// Ends the accept loop on a change of the shutdown value or when its sender goes.
asio::awaitable<void> watch_shutdown(std::shared_ptr<ListenerState> st, base::WatchReceiver<bool> rx) {
  auto notifier = base::Notifier::make();
  co_await base::async_changed(rx, notifier);
  st->closing = true;
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
}

}  // namespace

std::expected<ServerHandle, std::error_code> bind_tcp_listener(asio::any_io_executor ex, std::uint16_t port,
                                                               AcceptHandler on_accept) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_code());
  // On Linux this only lets the port be bound over the previous run's connections that wait in
  // TIME_WAIT (as a Windows bind does by default), so a restart keeps the port phones remember;
  // a port another socket listens on is still refused. Never SO_REUSEPORT.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(errno_code());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0)
    return std::unexpected(errno_code());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return std::unexpected(errno_code());

  auto strand = asio::make_strand(ex);
  auto st = std::make_shared<ListenerState>(strand);
  st->on_accept = std::move(on_accept);
  boost::system::error_code ec;
  st->acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  (void)fd.release();  // the acceptor owns it now

  ServerHandle handle{tcp::endpoint(asio::ip::address_v4::any(), ntohs(bound.sin_port)), base::WatchSender<bool>(false)};
  auto rx = handle.shutdown.subscribe();
  asio::co_spawn(strand, accept_loop(st), asio::detached);
  asio::co_spawn(strand, watch_shutdown(st, std::move(rx)), asio::detached);
  return handle;
}

}  // namespace pordavix::core
