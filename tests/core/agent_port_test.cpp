// link: pordavix_core_server
// The phone port's listener: binding with SO_REUSEADDR but never over another listener,
// close-on-exec sockets, and a shutdown that frees the port but leaves accepted connections alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/read.hpp>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "core/server/accept.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

using namespace pordavix;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

// A plain listening socket on loopback that holds a port, as another program would.
struct PortHolder {
  int fd = -1;
  std::uint16_t port = 0;
  // Binds to INADDR_ANY on the given port without SO_REUSEADDR, where 0 lets the system choose. If
  // bind or listen fails, fd is -1 and port stays 0, which the tests check before use.
  explicit PortHolder(std::uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // getsockname reads back the port the system picked when want is 0.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

using test::connect_loopback;

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Waits (bounded) until nothing listens on the port any more.
bool wait_port_closed(std::uint16_t port) {
  return test::wait_until(
      [&] {
        // A failed connect means no listener is left, and a successful one is closed at once. The
        // check is polled every 5 ms for up to 10 s.
        const int fd = connect_loopback(port);
        if (fd >= 0) ::close(fd);
        return fd < 0;
      },
      10s, 5ms);
}

}  // namespace

TEST(AgentPort, AcceptsConnectionsOnCloseOnExecSockets) {
  base::Runtime rt(2, 1);
  auto [tx, rx] = base::unbounded_channel<tcp::socket>();
  auto handle = core::bind_tcp_listener(rt.executor(), 0, [tx = tx](tcp::socket s) { tx.send(std::move(s)); });
  ASSERT_TRUE(handle) << handle.error().message();
  const auto port = handle->local_addr.port();
  EXPECT_NE(port, 0);
  // Port 0 makes bind_tcp_listener pick a free port, and the listener is bound to the unspecified
  // address rather than to loopback only.
  EXPECT_TRUE(handle->local_addr.address().is_unspecified());

  int client = connect_loopback(port);
  ASSERT_GE(client, 0);
  auto accepted = rx.recv_for(10s);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(cloexec(accepted->native_handle()));
  ::close(client);
  // Sending true on shutdown ends the accept loop before rt goes out of scope.
  handle->shutdown.send(true);
}

TEST(AgentPort, APortHeldByAnotherProgramFailsWithAddressInUse) {
  base::Runtime rt(1, 1);
  PortHolder other;
  ASSERT_GE(other.fd, 0);
  // The holder's socket is listening, so the listener's bind must fail with EADDRINUSE rather than
  // share the port, even with SO_REUSEADDR.
  auto handle = core::bind_tcp_listener(rt.executor(), other.port, [](tcp::socket) {});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().value(), EADDRINUSE);
}

TEST(AgentPort, ShutdownFreesThePortAndKeepsOpenConnections) {
  base::Runtime rt(2, 1);
  auto [tx, rx] = base::unbounded_channel<tcp::socket>();
  auto handle = core::bind_tcp_listener(rt.executor(), 0, [tx = tx](tcp::socket s) { tx.send(std::move(s)); });
  ASSERT_TRUE(handle);
  const auto port = handle->local_addr.port();
  int client = connect_loopback(port);
  ASSERT_GE(client, 0);
  auto accepted = rx.recv_for(10s);
  ASSERT_TRUE(accepted);

  EXPECT_TRUE(handle->shutdown.send(true));
  EXPECT_TRUE(wait_port_closed(port));
  // Once the loop has gone, a second send does nothing.
  EXPECT_TRUE(test::wait_until([&] { return handle->shutdown.receiver_count() == 0; }));
  EXPECT_FALSE(handle->shutdown.send(true));

  // The accepted connection still carries data.
  ASSERT_EQ(::write(client, "hi", 2), 2);
  char buf[2];
  boost::system::error_code ec;
  // Reading from the accepted socket after the listener has closed shows that shutdown closed only
  // the listening socket.
  const auto n = boost::asio::read(*accepted, boost::asio::buffer(buf), ec);
  EXPECT_EQ(n, 2u);
  ::close(client);
}

TEST(AgentPort, DroppingTheShutdownSenderEndsTheLoop) {
  base::Runtime rt(1, 1);
  std::uint16_t port = 0;
  {
    auto handle = core::bind_tcp_listener(rt.executor(), 0, [](tcp::socket) {});
    ASSERT_TRUE(handle);
    port = handle->local_addr.port();
  }
  // Leaving the scope destroys the handle and with it the shutdown sender. The loop must take that
  // as a stop and close the listener.
  EXPECT_TRUE(wait_port_closed(port));
}
