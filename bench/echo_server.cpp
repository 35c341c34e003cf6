/*
 * Runs a WebSocket echo server on loopback: run_echo_server binds a port the system picks, starts
 * accept_loop, prints the port as a JSON line and runs the io_context on the requested threads
 * until standard input ends. accept_loop puts each accepted socket on its own strand and starts
 * echo there, which handshakes and writes every message back until a read or write fails.
 */
#include "bench/echo_server.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace pordavix::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One connection: every message goes back as it came. Frames are written at once, as the agent
// writes them (no Nagle's delay).
asio::awaitable<void> echo(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  websocket::stream<tcp::socket> ws(std::move(socket));
  // Each message goes out as one frame, however large.
  ws.auto_fragment(false);
  // A nonzero error from the handshake ends this connection.
  if (auto [accepted] = co_await ws.async_accept(kTuple); accepted) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, n] = co_await ws.async_read(buffer, kTuple);
    if (read_error) co_return;
    // The echo keeps the received message's kind, text or binary.
    ws.text(ws.got_text());
    auto [write_error, written] = co_await ws.async_write(buffer.data(), kTuple);
    if (write_error) co_return;
    // Dropped only after the write completes, because the write sends straight from the buffer.
    buffer.consume(n);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    // Each connection on a strand of its own, as the agent runs each connection's task.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    // Aborted means the acceptor was closed or the context stopped; any other error just waits for
    // the next connection.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, echo(std::move(socket)), asio::detached);
  }
}

}  // namespace

int run_echo_server(unsigned threads) {
  asio::io_context io(static_cast<int>(threads));
  // Port 0 lets the system choose; the printed line tells the parent which one it got.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  std::printf("{\"event\":\"listening\",\"port\":%u}\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  for (std::string line; std::getline(std::cin, line);) {
  }
  // Makes every worker's run() return so the joins below finish.
  io.stop();
  for (auto& t : workers) t.join();
  return 0;
}

}  // namespace pordavix::bench
