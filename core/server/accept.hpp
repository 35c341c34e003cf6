#pragma once
// The phone port's listening socket and its accept loop. The socket is made by hand:
// SO_REUSEADDR (which on Linux still refuses a port that another socket listens on, but lets a
// restart bind over its previous connections in TIME_WAIT), close-on-exec, and every accepted
// socket close-on-exec as well (the watchdog child must not inherit them).
#include <cstdint>
#include <expected>
#include <functional>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/watch.hpp"

namespace pordavix::core {

// What binding returns: the bound address and the sender that ends the accept loop. Sending
// any value, or dropping the sender, stops accepting and frees the port; connections already
// accepted are not touched. A send after the loop ended does nothing.
struct ServerHandle {
  boost::asio::ip::tcp::endpoint local_addr;
  base::WatchSender<bool> shutdown;
};

// Receives each accepted connection (on the accept loop's strand).
using AcceptHandler = std::function<void(boost::asio::ip::tcp::socket)>;

// Binds 0.0.0.0:port (0: the system chooses), listens with a backlog of 128 and starts the accept
// loop on `ex`. Errors are the operating system's.
[[nodiscard]] std::expected<ServerHandle, std::error_code> bind_tcp_listener(boost::asio::any_io_executor ex,
                                                                             std::uint16_t port,
                                                                             AcceptHandler on_accept);

}  // namespace pordavix::core
