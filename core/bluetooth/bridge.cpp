#include "core/bluetooth/bridge.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <climits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace pordavix::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;

// The client reads messages up to this size (its default); longer text than the phone may get
// is dropped by the relay, longer still ends the connection.
constexpr std::size_t WS_READ_MESSAGE_MAX = 64 * 1024 * 1024;

// One message from the server, handed from the WebSocket reader to the relay.
struct WsItem {
  enum class Kind { Text, Binary, End } kind = Kind::End;
  std::string data;
};

// The WebSocket reader's mailbox. The reader and the relay run on one strand: no lock needed.
// The reader takes the next message only after the relay has taken the last one, so that
// messages to the phone are written one at a time, in order, while nothing piles up.
struct WsInbox {
  std::optional<WsItem> item;
  bool stop = false;
  bool done = false;
  std::shared_ptr<base::Notifier> relay;   // woken when an item arrives or the reader ends
  std::shared_ptr<base::Notifier> reader;  // woken when the item was taken or on stop
};

asio::awaitable<void> ws_reader(std::shared_ptr<WsStream> ws, std::shared_ptr<WsInbox> inbox) {
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    // Pings are answered with pongs of the same payload, and a close frame with the closing
    // handshake, inside the read.
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    WsItem item;
    item.kind = ws->got_text() ? WsItem::Kind::Text : WsItem::Kind::Binary;
    item.data = beast::buffers_to_string(buffer.data());
    inbox->item.emplace(std::move(item));
    inbox->relay->notify();
    while (inbox->item && !inbox->stop) co_await inbox->reader->wait();
    if (inbox->stop) break;
  }
  if (!inbox->stop && !inbox->item) inbox->item.emplace(WsItem{WsItem::Kind::End, {}});
  inbox->done = true;
  inbox->relay->notify();
}

// The blocking write to the phone, run on the runtime's blocking pool.
struct SendToPhone {
  std::shared_ptr<RfcommSocket> socket;
  std::string bytes;
  bool operator()() const { return rfcomm_send_all(socket, bytes); }
};

// Waits for the reader thread, on the blocking pool (never on a runtime worker).
struct JoinReader {
  base::NamedThread thread;
  void operator()() { thread.join(); }
};

void set_close_on_exec(tcp::socket& s) {
  const int fd = s.native_handle();
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The relay's loop: whichever side has something goes first (a random one when both have).
asio::awaitable<void> relay(std::shared_ptr<WsStream> ws, std::shared_ptr<WsInbox> inbox,
                            std::shared_ptr<base::Receiver<std::string>> lines, std::shared_ptr<RfcommSocket> socket,
                            asio::thread_pool* pool) {
  std::minstd_rand coin(std::random_device{}());
  std::optional<std::string> line;
  bool lines_closed = false;
  for (;;) {
    if (!line && !lines_closed) {
      auto r = lines->try_recv();
      if (r) {
        line = std::move(*r);
      } else if (r.error() == base::RecvError::Closed) {
        lines_closed = true;
      }
    }
    const bool from_server = inbox->item.has_value();
    const bool from_phone = line.has_value() || lines_closed;
    if (!from_server && !from_phone) {
      co_await inbox->relay->wait();
      continue;
    }
    if (from_server && (!from_phone || (coin() & 1) != 0)) {
      WsItem item = std::move(*inbox->item);
      inbox->item.reset();
      if (item.kind == WsItem::Kind::End) co_return;
      if (item.kind == WsItem::Kind::Text && item.data.size() <= MAX_RELAYED_TEXT_BYTES) {
        item.data.push_back('\n');
        SendToPhone write{socket, std::move(item.data)};
        std::string panic_text = "Bluetooth write panicked";
        auto sent = co_await base::run_blocking(*pool, std::move(write), std::move(panic_text));
        if (!sent || !*sent) co_return;
      }
      inbox->reader->notify();
      continue;
    }
    if (!line) co_return;  // the reader has ended
    std::string text = std::move(*line);
    line.reset();
    beast::error_code ec;
    co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

bool rfcomm_send_all(const std::shared_ptr<RfcommSocket>& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    if (socket->closed()) return false;
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int n = platform::winsock::send(socket->socket(), bytes.data(), chunk, 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void rfcomm_reader_thread(std::shared_ptr<RfcommSocket> socket, base::Sender<std::string> lines) {
  std::string held;
  std::vector<char> chunk(RFCOMM_READ_CHUNK);
  for (;;) {
    // A closed socket's handle may already belong to another socket: never receive on it.
    if (socket->closed()) return;
    const int n = platform::winsock::recv(socket->socket(), chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n <= 0) return;
    // The limit counts whole receives: what is held plus all that just came.
    if (held.size() + static_cast<std::size_t>(n) > MAX_PENDING_LINE_BYTES) return;
    held.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = held.find('\n'); nl != std::string::npos; nl = held.find('\n', start)) {
      std::string line = held.substr(start, nl - start);
      start = nl + 1;
      if (!base::utf8_valid(line)) return;
      if (!lines.send(std::move(line))) return;
    }
    held.erase(0, start);
  }
}

asio::awaitable<void> bluetooth_bridge(std::shared_ptr<RfcommSocket> socket, std::uint16_t websocket_port,
                                       asio::thread_pool* blocking_pool, std::string bridge_secret) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<WsStream>(ex);
  beast::error_code ec;

  // Connection and opening handshake, within BRIDGE_CONNECT_TIMEOUT as a whole.
  beast::get_lowest_layer(*ws).expires_after(BRIDGE_CONNECT_TIMEOUT);
  const tcp::endpoint target(asio::ip::address_v4::loopback(), websocket_port);
  co_await beast::get_lowest_layer(*ws).async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    set_close_on_exec(beast::get_lowest_layer(*ws).socket());
    // The request carries nothing but what the handshake needs, and the bridge's secret.
    ws->set_option(websocket::stream_base::decorator([secret = std::move(bridge_secret)](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      if (!secret.empty()) req.set(BRIDGE_SECRET_HEADER, secret);
    }));
    ws->read_message_max(WS_READ_MESSAGE_MAX);
    ws->auto_fragment(false);
    const std::string host = fmt::format("127.0.0.1:{}", websocket_port);
    co_await ws->async_handshake(host, "/bluetooth", asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    socket->close();
    beast::get_lowest_layer(*ws).close();
    co_return;
  }
  beast::get_lowest_layer(*ws).expires_never();
  ws->text(true);

  auto [tx, rx] = base::unbounded_channel<std::string>();
  auto lines = std::make_shared<base::Receiver<std::string>>(std::move(rx));
  auto inbox = std::make_shared<WsInbox>();
  inbox->relay = base::Notifier::make();
  inbox->reader = base::Notifier::make();
  lines->set_waker(inbox->relay);

  // The reader holds the only sender: its end closes the channel.
  auto reader = base::spawn_named("pordavix-bt-reader", 0, [socket, tx = std::move(tx)]() mutable {
    rfcomm_reader_thread(socket, std::move(tx));
  });
  const bool reading = reader.has_value();

  if (reading) {
    asio::co_spawn(ex, ws_reader(ws, inbox), asio::detached);
    co_await relay(ws, inbox, lines, socket, blocking_pool);
  }

  // Tear-down: the socket first (the reader's receive fails), then wait for the reader, then
  // drop the WebSocket connection without a closing handshake.
  socket->close();
  if (reading) {
    // Named values, not temporaries, in the co_await: g++ 12 destroys such temporaries twice.
    JoinReader join{std::move(*reader)};
    std::string panic_text = "Bluetooth reader panicked";
    auto joined = co_await base::run_blocking(*blocking_pool, std::move(join), std::move(panic_text));
    (void)joined;
  }
  lines.reset();
  beast::get_lowest_layer(*ws).close();
  if (reading) {
    inbox->stop = true;
    inbox->reader->notify();
    while (!inbox->done) co_await inbox->relay->wait();
  }
}

void bluetooth_client_bridge(ClientBridge client) {
  {
    auto strand = asio::make_strand(client.runtime.executor);
    (void)base::block_on(strand,
                         bluetooth_bridge(client.socket, client.websocket_port, client.runtime.blocking_pool,
                                          client.runtime.bridge_secret),
                         "Bluetooth bridge panicked");
  }
  client.socket.reset();
  std::shared_ptr<RfcommSocket> removed;
  {
    std::lock_guard lock(client.registry->mutex);
    auto it = client.registry->clients.find(client.client_id);
    if (it != client.registry->clients.end()) {
      removed = std::move(it->second);
      client.registry->clients.erase(it);
    }
  }
  removed.reset();
  client.session.reset();
  auto registry = std::move(client.registry);
  std::lock_guard lock(registry->threads_mutex);
  --registry->running_threads;
  registry->threads_done.notify_all();
}

}  // namespace pordavix::core
