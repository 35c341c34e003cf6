#include "core/bluetooth/bridge.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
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
using SteadyClock = std::chrono::steady_clock;

// The client reads messages up to this size (its default); longer text than the phone may get
// is dropped by the relay, longer still ends the connection.
constexpr std::size_t WS_READ_MESSAGE_MAX = 64 * 1024 * 1024;

// A bridge's phone side, shared by the relay, the reader thread and the client thread. Only the
// client thread sends to the phone: the relay hands it one write at a time and waits for the
// outcome, at most the write deadline.
class PhoneSide {
 public:
  explicit PhoneSide(std::shared_ptr<RfcommSocket> s)
      : socket(std::move(s)), relay(base::Notifier::make()), lines(std::make_shared<LineBacklog>(relay)) {}

  const std::shared_ptr<RfcommSocket> socket;
  // Wakes the relay: a line, a finished write, a message from the server, a deadline.
  const std::shared_ptr<base::Notifier> relay;
  const std::shared_ptr<LineBacklog> lines;
  // Started by the relay, waited for by the client thread once the relay has ended.
  std::optional<base::NamedThread> reader;

  // Relay: hands one write to the client thread.
  void write(std::string bytes) {
    {
      std::lock_guard lock(mutex_);
      pending_ = std::move(bytes);
      written_.reset();
    }
    wake_.notify_all();
  }
  // Relay: the outcome of the last write, once it is known.
  std::optional<bool> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // The relay has ended, whatever ended it.
  void relay_ended() {
    {
      std::lock_guard lock(mutex_);
      relay_ended_ = true;
    }
    wake_.notify_all();
  }
  // Client thread: writes what the relay hands over until the relay has ended.
  void serve_writes() {
    for (;;) {
      std::string bytes;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return pending_.has_value() || relay_ended_; });
        if (relay_ended_) return;
        bytes = std::move(*pending_);
        pending_.reset();
      }
      const bool ok = rfcomm_send_all(socket, bytes);
      {
        std::lock_guard lock(mutex_);
        written_ = ok;
      }
      relay->notify();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> pending_;
  std::optional<bool> written_;
  bool relay_ended_ = false;
};

// Tells the client thread that the relay has ended when the relay's frame goes: after its body,
// or unrun when the runtime is torn down first. A parameter of the relay's coroutine, so that
// it lives exactly as long as the frame.
class RelayEnd {
 public:
  explicit RelayEnd(std::shared_ptr<PhoneSide> phone) : phone_(std::move(phone)) {}
  RelayEnd(RelayEnd&& o) noexcept : phone_(std::move(o.phone_)) { o.phone_.reset(); }
  RelayEnd& operator=(RelayEnd&&) = delete;
  RelayEnd(const RelayEnd&) = delete;
  RelayEnd& operator=(const RelayEnd&) = delete;
  ~RelayEnd() {
    if (phone_) phone_->relay_ended();
  }
  [[nodiscard]] const std::shared_ptr<PhoneSide>& phone() const { return phone_; }

 private:
  std::shared_ptr<PhoneSide> phone_;
};

// What the relay needs besides the phone's side.
struct BridgeSettings {
  std::uint16_t websocket_port = 0;
  std::string secret;
  std::shared_ptr<BridgePorts> ports;
  std::string device;
  std::chrono::milliseconds write_timeout{BRIDGE_WRITE_TIMEOUT};
};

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

// Wakes the relay when a write's deadline passes (or its timer is cancelled: the relay looks).
struct WakeRelay {
  std::shared_ptr<base::Notifier> relay;
  void operator()(const boost::system::error_code& /*ec*/) const { relay->notify(); }
};

// Writes to the phone through the client thread and waits at most `timeout`. Past it the phone
// has stopped reading: its socket is closed, which ends the blocked send, and the result is
// false, as for a failed write.
asio::awaitable<bool> write_to_phone(std::shared_ptr<PhoneSide> phone, std::string bytes,
                                     std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = SteadyClock::now() + timeout;
  asio::steady_timer timer(ex, deadline);
  timer.async_wait(WakeRelay{phone->relay});
  phone->write(std::move(bytes));
  for (;;) {
    if (auto done = phone->written()) {
      timer.cancel();
      co_return *done;
    }
    if (SteadyClock::now() >= deadline) break;
    co_await phone->relay->wait();
  }
  phone->socket->close();
  co_return false;
}

void set_close_on_exec(tcp::socket& s) {
  const int fd = s.native_handle();
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The relay's loop: serve whichever side has a message ready, picking at random when both do.
// One message is in flight at a time: nothing more is taken from either side until its write ends.
asio::awaitable<void> relay(std::shared_ptr<WsStream> ws, std::shared_ptr<WsInbox> inbox,
                            std::shared_ptr<PhoneSide> phone, std::chrono::milliseconds write_timeout) {
  std::minstd_rand coin(std::random_device{}());
  std::optional<std::string> line;
  bool lines_ended = false;
  for (;;) {
    if (!line && !lines_ended) {
      std::string next;
      switch (phone->lines->take(next)) {
        case LineBacklog::Next::Line: line = std::move(next); break;
        case LineBacklog::Next::Ended: lines_ended = true; break;
        case LineBacklog::Next::None: break;
      }
    }
    const bool from_server = inbox->item.has_value();
    const bool from_phone = line.has_value() || lines_ended;
    if (!from_server && !from_phone) {
      co_await phone->relay->wait();
      continue;
    }
    if (from_server && (!from_phone || (coin() & 1) != 0)) {
      WsItem item = std::move(*inbox->item);
      inbox->item.reset();
      if (item.kind == WsItem::Kind::End) co_return;
      if (item.kind == WsItem::Kind::Text && item.data.size() <= MAX_RELAYED_TEXT_BYTES) {
        item.data.push_back('\n');
        auto writing = write_to_phone(phone, std::move(item.data), write_timeout);
        const bool sent = co_await std::move(writing);
        if (!sent) co_return;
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

asio::awaitable<void> bluetooth_bridge(RelayEnd end, BridgeSettings settings) {
  const std::shared_ptr<PhoneSide> phone = end.phone();
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<WsStream>(ex);
  auto& stream = beast::get_lowest_layer(*ws);
  beast::error_code ec;
  // Declared after the stream, so that it is withdrawn before the stream's socket closes.
  std::optional<BridgePorts::Registration> registration;

  // Connection and opening handshake, within BRIDGE_CONNECT_TIMEOUT as a whole. The connection
  // leaves from a port of 127.0.0.1 that is registered as this phone's before connecting.
  stream.expires_after(BRIDGE_CONNECT_TIMEOUT);
  stream.socket().open(tcp::v4(), ec);
  if (!ec) {
    set_close_on_exec(stream.socket());
    stream.socket().bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  }
  if (!ec && settings.ports) {
    const auto local = stream.socket().local_endpoint(ec);
    if (!ec) registration.emplace(settings.ports->add(local.port(), settings.device));
  }
  const tcp::endpoint target(asio::ip::address_v4::loopback(), settings.websocket_port);
  if (!ec) co_await stream.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    // The request carries nothing but what the handshake needs, and the bridge's secret.
    ws->set_option(websocket::stream_base::decorator([secret = std::move(settings.secret)](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      if (!secret.empty()) req.set(BRIDGE_SECRET_HEADER, secret);
    }));
    ws->read_message_max(WS_READ_MESSAGE_MAX);
    ws->auto_fragment(false);
    const std::string host = fmt::format("127.0.0.1:{}", settings.websocket_port);
    co_await ws->async_handshake(host, "/bluetooth", asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    phone->socket->close();
    registration.reset();
    stream.close();
    co_return;
  }
  stream.expires_never();
  ws->text(true);

  auto inbox = std::make_shared<WsInbox>();
  inbox->relay = phone->relay;
  inbox->reader = base::Notifier::make();

  phone->reader = base::spawn_named("pordavix-bt-reader", 0, [socket = phone->socket, lines = phone->lines]() mutable {
    rfcomm_reader_thread(std::move(socket), std::move(lines));
  });
  const bool reading = phone->reader.has_value();

  if (reading) {
    asio::co_spawn(ex, ws_reader(ws, inbox), asio::detached);
    co_await relay(ws, inbox, phone, settings.write_timeout);
  }

  // Tear-down: the phone's socket first (the reader's receive and a write in progress fail),
  // then the lines (the reader stops waiting for the relay), then the port's registration,
  // then the WebSocket connection, without a closing handshake. The client thread waits for
  // the reader.
  phone->socket->close();
  phone->lines->close();
  registration.reset();
  stream.close();
  if (reading) {
    inbox->stop = true;
    inbox->reader->notify();
    while (!inbox->done) co_await inbox->relay->wait();
  }
}

// What ended the relay is reported to no one: the phone sees its connection closed.
struct IgnoreOutcome {
  void operator()(const std::exception_ptr& /*e*/) const {}
};

}  // namespace

LineBacklog::LineBacklog(std::shared_ptr<base::Notifier> relay) : relay_(std::move(relay)) {}

bool LineBacklog::put(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    lines_.push_back(std::move(line));
  }
  relay_->notify();
  return true;
}

bool LineBacklog::wait_taken() {
  std::unique_lock lock(mutex_);
  taken_.wait(lock, [&] { return lines_.empty() || closed_; });
  return !closed_;
}

void LineBacklog::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  relay_->notify();
}

LineBacklog::Next LineBacklog::take(std::string& line) {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return ended_ ? Next::Ended : Next::None;
    line = std::move(lines_.front());
    lines_.pop_front();
    drained = lines_.empty();
  }
  if (drained) taken_.notify_all();
  return Next::Line;
}

void LineBacklog::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    lines_.clear();
  }
  taken_.notify_all();
}

void rfcomm_reader_thread(std::shared_ptr<RfcommSocket> socket, std::shared_ptr<LineBacklog> lines) {
  struct EndLines {
    LineBacklog& lines;
    ~EndLines() { lines.end(); }
  } end_lines{*lines};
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
      if (!lines->put(std::move(line))) return;
    }
    held.erase(0, start);
    if (!lines->wait_taken()) return;
  }
}

std::string bluetooth_address_text(std::uint64_t address) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (address >> 40) & 0xFF, (address >> 32) & 0xFF,
                     (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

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

void bluetooth_client_bridge(ClientBridge client) {
  auto phone = std::make_shared<PhoneSide>(client.socket);
  {
    BridgeSettings settings{client.websocket_port, client.runtime.bridge_secret, client.runtime.bridge_ports,
                            bluetooth_address_text(client.device_address), client.runtime.write_timeout};
    RelayEnd end(phone);
    auto strand = asio::make_strand(client.runtime.executor);
    asio::co_spawn(strand, bluetooth_bridge(std::move(end), std::move(settings)), IgnoreOutcome{});
  }
  phone->serve_writes();
  // Whatever ended the relay, the phone's side ends with it: the socket closes (the reader's
  // receive fails), the reader stops waiting for the relay, and is waited for.
  phone->socket->close();
  phone->lines->close();
  if (phone->reader) phone->reader->join();
  phone.reset();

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
