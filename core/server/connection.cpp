// The WebSocket connection task. This is the one translation unit that instantiates Beast's
// WebSocket server (it is expensive to compile), behind the plain interface of connection.hpp.
//
// The task waits on four sources without giving any of them priority: the expiry tick, the
// frames of the phone, the pushes (once authenticated) and the connection's signal channel.
// Frames come from a reader coroutine through a one-slot mailbox, and every source wakes one
// notifier; nothing is cancelled, so no received frame or signal is ever lost.
#include "core/server/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/match.hpp"
#include "base/unique_fd.hpp"
#include "core/bluetooth/bridge.hpp"
#include "core/server/limits.hpp"
#include "core/server/pairing.hpp"

namespace pordavix::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "pordavix_core::server";

using SteadyClock = std::chrono::steady_clock;

// Finds where frames begin in the bytes of a WebSocket stream, from their headers alone (the
// payload is skipped, never looked at).
class FrameCounter {
 public:
  // The number of frame headers that the bytes complete.
  std::size_t feed(const unsigned char* p, std::size_t n) {
    std::size_t frames = 0;
    while (n > 0) {
      if (payload_left_ > 0) {
        const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
        p += skip;
        n -= skip;
        payload_left_ -= skip;
        continue;
      }
      header_[have_++] = *p++;
      --n;
      if (have_ < 2) continue;
      const unsigned len7 = header_[1] & 0x7Fu;
      const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const std::size_t mask = (header_[1] & 0x80u) != 0 ? 4 : 0;
      if (have_ < 2 + extended + mask) continue;
      std::uint64_t len = len7;
      if (extended > 0) {
        len = 0;
        for (std::size_t i = 0; i < extended; ++i) len = (len << 8) | header_[2 + i];
      }
      payload_left_ = len;
      have_ = 0;
      ++frames;
    }
    return frames;
  }

 private:
  std::array<unsigned char, 14> header_{};
  std::size_t have_ = 0;
  std::uint64_t payload_left_ = 0;
};

// The TCP socket under the WebSocket stream. While metering (before hello) it counts the frames
// that arrive, data, continuation and control frames alike, empty ones included, which Beast
// reads without returning to its caller; beyond the allowance the read fails. After hello a
// read goes straight to the socket. It counts the bytes written, so that a message whose every
// byte reached the socket counts as sent even when the stream fails just after (Beast then fails
// the write too, when the reader sees the phone close in between).
class MeteredSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit MeteredSocket(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }

  void meter(std::size_t burst, std::size_t per_second) {
    metering_ = true;
    burst_ = static_cast<double>(burst);
    per_second_ = static_cast<double>(per_second);
    tokens_ = burst_;
    refilled_ = SteadyClock::now();
  }
  void stop_metering() { metering_ = false; }
  [[nodiscard]] bool over_allowance() const { return over_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!metering_) {
            socket_.async_read_some(b, std::move(handler));
            return;
          }
          asio::async_compose<decltype(handler), void(beast::error_code, std::size_t)>(
              SocketCall<Buffers, false>{*this, b}, handler, socket_);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          asio::async_compose<decltype(handler), void(beast::error_code, std::size_t)>(
              SocketCall<Buffers, true>{*this, b}, handler, socket_);
        },
        token, buffers);
  }
  // Bytes handed to the socket so far.
  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  // One read or write on the socket: a read is metered, a write counted.
  template <class Buffers, bool kWrite>
  struct SocketCall {
    MeteredSocket& self;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& op, beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if constexpr (kWrite)
          self.socket_.async_write_some(buffers, std::move(op));
        else
          self.socket_.async_read_some(buffers, std::move(op));
        return;
      }
      if constexpr (kWrite)
        self.written_ += n;
      else if (!ec && self.metering_ && !self.take(buffers, n))
        ec = asio::error::message_size;
      op.complete(ec, n);
    }
  };

  // Counts the frames in the first `n` bytes of `buffers`; false once they exceed the allowance.
  template <class Buffers>
  bool take(const Buffers& buffers, std::size_t n) {
    std::size_t frames = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n > 0; ++it) {
      const asio::const_buffer b(*it);
      const std::size_t k = std::min(n, b.size());
      frames += counter_.feed(static_cast<const unsigned char*>(b.data()), k);
      n -= k;
    }
    if (frames == 0) return true;
    const auto now = SteadyClock::now();
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed * per_second_) - static_cast<double>(frames);
    if (tokens_ < 0) over_ = true;
    return !over_;
  }

  tcp::socket socket_;
  std::uint64_t written_ = 0;
  bool metering_ = false;
  bool over_ = false;
  FrameCounter counter_;
  double burst_ = 0;
  double per_second_ = 0;
  double tokens_ = 0;
  SteadyClock::time_point refilled_{};
};

// The WebSocket stream closes its socket through this when it fails or closes a connection.
template <class Handler>
void async_teardown(beast::role_type role, MeteredSocket& socket, Handler&& handler) {
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// What the reader hands over: one message, or the end of the stream.
struct Frame {
  enum class Kind { Text, Binary, Ended, Failed } kind = Kind::Ended;
  std::string text;
  std::string error;  // the read error's text
  bool too_big = false;
  bool too_many_frames = false;
  bool over_in_flight = false;
  // A message larger than any before hello holds its bytes against the budgets until handled.
  InFlightCharge charge;
};

// Everything the connection's coroutines share; they all run on one strand.
struct Link {
  explicit Link(tcp::socket socket)
      : ws(std::move(socket)), timer(ws.get_executor()), handshake_timer(ws.get_executor()) {}
  websocket::stream<MeteredSocket> ws;
  asio::steady_timer timer;
  asio::steady_timer handshake_timer;
  std::optional<Frame> mailbox;
  std::shared_ptr<base::Notifier> loop_wake = base::Notifier::make();
  std::shared_ptr<base::Notifier> reader_wake = base::Notifier::make();
  bool tick_due = true;  // the first tick is due at once
  // Whether the loop has something to check on its tick: a pairing request of this connection
  // in the queue, or (before authentication) how long it has been idle. Without either, and
  // with no write waiting, the ticker sleeps on tick_wake instead of waking four times a second.
  bool tick_needed = true;
  bool ticker_asleep = false;
  std::shared_ptr<base::Notifier> tick_wake = base::Notifier::make();
  bool stopping = false;
  // The reader may start the next read. Before authentication it waits until the last message
  // has been handled, so that a hello's larger message limit holds for the message after it.
  bool read_allowed = true;
  bool handshake_done = false;
  // When the write in progress started, for the write deadline.
  std::optional<SteadyClock::time_point> write_started;
  // Closed to make room for a newer connection (see admit_connection).
  bool closed_for_room = false;
  // The reader has seen the stream end or fail: the phone is gone.
  bool peer_ended = false;
  // Whose budget of large messages this connection's messages count against, once it is
  // authenticated: its device.
  std::string in_flight_key;

  tcp::socket& socket() { return ws.next_layer().next_layer(); }
  // Ends every pending operation on the socket: the read and the write fail.
  void abort() {
    beast::error_code ignored;
    socket().cancel(ignored);
    socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

// The bytes of one unmasked frame of `payload` bytes, as the server sends it.
std::uint64_t frame_size(std::size_t payload) {
  const std::size_t length = payload < 126 ? 0 : payload < 65536 ? 2 : 8;
  return 2 + length + payload;
}

class LinkWriter final : public ConnectionWriter {
 public:
  LinkWriter(std::shared_ptr<Link> link, const ServerHooks& hooks, std::string peer)
      : link_(std::move(link)), hooks_(hooks), peer_(std::move(peer)) {}
  asio::awaitable<std::expected<void, std::error_code>> write_text(std::string text) override {
    beast::error_code ec;
    link_->write_started = SteadyClock::now();
    // A sleeping ticker wakes to watch the write deadline.
    if (link_->ticker_asleep) link_->tick_wake->notify();
    if (hooks_.write_begins) {
      auto held = hooks_.write_begins(peer_);
      co_await std::move(held);
    }
    const std::uint64_t before = link_->ws.next_layer().written();
    co_await link_->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    link_->write_started.reset();
    if (ec && link_->ws.next_layer().written() - before >= frame_size(text.size())) ec = {};
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return std::expected<void, std::error_code>{};
  }
  // The reader does not read while a message of the phone waits to be handled, and may not have
  // run since the phone closed its side: the socket tells at once.
  [[nodiscard]] bool connection_ended() const override {
    if (link_->peer_ended || !link_->socket().is_open()) return true;
    pollfd p{link_->socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  std::shared_ptr<Link> link_;
  const ServerHooks& hooks_;
  std::string peer_;
};

bool is_closed_stream(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream;
}

// Reads messages into the mailbox, one at a time: the next read starts once the task allows it.
// Each message is read in pieces of kReadChunk into one reused buffer, so what a frame header
// announces is never reserved ahead of the bytes.
asio::awaitable<void> read_messages(std::shared_ptr<Link> link, std::shared_ptr<AgentShared> shared) {
  beast::flat_buffer buffer;
  const std::size_t small = shared->limits.unauthenticated_message_max;
  for (;;) {
    beast::error_code ec;
    InFlightCharge charge;
    bool over_in_flight = false;
    for (;;) {
      const auto room = buffer.prepare(kReadChunk);
      const std::size_t n =
          co_await link->ws.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      // A message larger than any before hello counts against its device's budget and the total.
      if (!ec && buffer.size() > small && !link->in_flight_key.empty()) {
        if (!charge.active()) charge = InFlightCharge(*shared, link->in_flight_key);
        if (!charge.cover(buffer.size())) {
          over_in_flight = true;
          break;
        }
      }
      if (ec || link->ws.is_message_done()) break;
    }
    Frame frame;
    if (over_in_flight) {
      frame.kind = Frame::Kind::Failed;
      frame.error = "too many large messages in flight";
      frame.over_in_flight = true;
    } else if (ec) {
      frame.kind = is_closed_stream(ec) ? Frame::Kind::Ended : Frame::Kind::Failed;
      frame.error = ec.message();
      frame.too_big = ec == websocket::error::message_too_big;
      frame.too_many_frames = link->ws.next_layer().over_allowance();
    } else if (link->ws.got_text()) {
      frame.kind = Frame::Kind::Text;
      frame.text = beast::buffers_to_string(buffer.data());
    } else {
      frame.kind = Frame::Kind::Binary;
    }
    frame.charge = std::move(charge);
    buffer.consume(buffer.size());
    if (buffer.capacity() > 2 * kReadChunk) buffer.shrink_to_fit();
    const bool last = frame.kind == Frame::Kind::Ended || frame.kind == Frame::Kind::Failed;
    if (link->stopping) co_return;
    if (last) link->peer_ended = true;
    link->mailbox = std::move(frame);
    link->read_allowed = false;
    link->loop_wake->notify();
    if (last) co_return;
    while (!link->read_allowed && !link->stopping) co_await link->reader_wake->wait();
    if (link->stopping) co_return;
  }
}

// The reader; a failure inside it (an allocation, say) ends this connection like a read error.
asio::awaitable<void> read_frames(std::shared_ptr<Link> link, std::shared_ptr<AgentShared> shared) {
  std::string failure;
  try {
    co_await read_messages(link, std::move(shared));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  while (!link->read_allowed && !link->stopping) co_await link->reader_wake->wait();
  if (link->stopping) co_return;
  Frame frame;
  frame.kind = Frame::Kind::Failed;
  frame.error = std::move(failure);
  link->mailbox = std::move(frame);
  link->loop_wake->notify();
}

// The periodic tick, which also enforces the write deadline: a write that has waited that long
// for a phone that stopped reading is aborted, and the connection ends. The loop's tick comes
// every period while it has something to check (tick_needed). Otherwise the ticker only watches
// a write in progress, waking when its deadline would pass, and sleeps while there is none: a
// hundred idle phones cost no wake-ups.
asio::awaitable<void> run_ticks(std::shared_ptr<Link> link, std::shared_ptr<AgentShared> shared, std::string peer) {
  const auto period = shared->timings.tick;
  const auto write_timeout = shared->timings.write_timeout;
  while (!link->stopping) {
    if (!link->tick_needed && !link->write_started) {
      link->ticker_asleep = true;
      co_await link->tick_wake->wait();
      link->ticker_asleep = false;
      continue;
    }
    if (link->tick_needed)
      link->timer.expires_after(std::min(period, write_timeout));
    else
      link->timer.expires_at(*link->write_started + write_timeout);
    beast::error_code ec;
    co_await link->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (link->stopping) co_return;
    if (link->write_started && SteadyClock::now() - *link->write_started >= write_timeout) {
      log_refusal(*shared, peer, Refusal::WriteTimeout);
      link->abort();
    }
    if (link->tick_needed) {
      link->tick_due = true;
      link->loop_wake->notify();
    }
  }
}

// Closes a connection whose upgrade request has not been read and answered in time.
asio::awaitable<void> handshake_deadline(std::shared_ptr<Link> link, std::shared_ptr<AgentShared> shared,
                                         std::string peer) {
  link->handshake_timer.expires_after(shared->timings.handshake_timeout);
  beast::error_code ec;
  co_await link->handshake_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (link->handshake_done) co_return;
  log_refusal(*shared, peer, Refusal::HandshakeTimeout);
  link->abort();
}

// The bridge's proof: the server's secret, compared in constant time. An empty secret proves
// nothing.
bool is_bridge_secret(std::string_view presented, std::string_view secret) {
  return !secret.empty() && base::constant_time_equal(presented, secret);
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  if (a.is_v6()) return a.to_v6() == asio::ip::address_v6::loopback();
  return false;
}

// The peer's IP address as text ("" when it cannot be read), whether it is this machine, its
// port, and the peer the limits count it under when it is a registered Bluetooth bridge.
struct PeerAddress {
  std::string text;
  bool loopback = false;
  std::uint16_t port = 0;
  std::optional<std::string> bridge;
};

PeerAddress peer_address(const tcp::socket& socket) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return {address.to_string(), is_loopback(address), peer.port(), std::nullopt};
}

// Whether this connection receives a push changed (shape_push below); most receive it as it was
// broadcast, and read it where every connection shares it.
bool shaping_changes(const ServerMessage& message, const ConnectionState& state) {
  if (const auto* art = message.get_if<ServerMessage::Artwork>())
    return state.is_bluetooth && art->data_base64 && art->data_base64->size() > kBluetoothArtworkMax;
  if (const auto* st = message.get_if<ServerMessage::State>())
    return !state.player_selection &&
           std::ranges::any_of(st->sessions, [](const SessionSnapshot& s) { return !s.available; });
  return false;
}

// A push as this connection receives it.
void shape_push(ServerMessage& message, const ConnectionState& state) {
  if (auto* art = message.get_if<ServerMessage::Artwork>()) {
    if (state.is_bluetooth && art->data_base64 && art->data_base64->size() > kBluetoothArtworkMax) {
      art->mime.reset();
      art->data_base64.reset();
    }
  } else if (auto* st = message.get_if<ServerMessage::State>()) {
    if (!state.player_selection)
      std::erase_if(st->sessions, [](const SessionSnapshot& s) { return !s.available; });
  }
}

// A connection's registration in the shared state: its signal channel in the connection table
// from construction on, and what the handler files under its id later (the device's set of
// connections, a pairing request). The destructor removes every trace of it whatever ends the
// task (the loop, an exception, or the destruction of the task), and the desktop hears when an
// authenticated phone leaves.
class ConnectionRegistration {
 public:
  ConnectionRegistration(std::shared_ptr<AgentShared> shared, const ConnectionState& state,
                         base::Sender<ConnectionSignal> signals)
      : shared_(std::move(shared)), state_(state) {
    shared_->connections.lock()->insert_or_assign(state_.connection_id, std::move(signals));
  }
  ConnectionRegistration(const ConnectionRegistration&) = delete;
  ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;
  ~ConnectionRegistration() {
    try {
      shared_->connections.lock()->erase(state_.connection_id);
      if (state_.device_id) {
        auto devices = shared_->device_connections.lock();
        auto it = devices->find(*state_.device_id);
        if (it != devices->end()) {
          it->second.erase(state_.connection_id);
          if (it->second.empty()) devices->erase(it);
        }
      }
      remove_pending_for_connection(*shared_, state_.connection_id);
      if (state_.device_name) (void)shared_->agent_events.send(AgentEvent::ClientDisconnected{*state_.device_name});
    } catch (...) {
      // Out of memory while tidying up: what is left goes with the process.
    }
  }

 private:
  std::shared_ptr<AgentShared> shared_;
  const ConnectionState& state_;
};

// Stops the link's reader and ticker and closes its socket when the task ends, whatever ends it.
class LinkShutdown {
 public:
  explicit LinkShutdown(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  LinkShutdown(const LinkShutdown&) = delete;
  LinkShutdown& operator=(const LinkShutdown&) = delete;
  ~LinkShutdown() {
    link_->stopping = true;
    link_->timer.cancel();
    link_->tick_wake->notify();
    link_->reader_wake->notify();
    beast::error_code ignored;
    link_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    link_->socket().close(ignored);
  }

 private:
  std::shared_ptr<Link> link_;
};

// The handshake: the upgrade request read and accepted, or nothing when it failed or the
// connection was closed to make room meanwhile. Holds whether the peer is the Bluetooth bridge.
struct Accepted {
  bool bluetooth = false;
};

asio::awaitable<std::optional<Accepted>> accept_websocket(std::shared_ptr<Link> link,
                                                          std::shared_ptr<AgentShared> shared, PeerAddress peer) {
  auto ex = co_await asio::this_coro::executor;
  // A bridged connection is counted, and so named, under its Bluetooth device.
  asio::co_spawn(ex, handshake_deadline(link, shared, peer.bridge.value_or(peer.text)), asio::detached);
  Accepted accepted;
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  beast::error_code ec;
  co_await http::async_read(link->ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    const bool bluetooth_path = peer.loopback && is_bluetooth_request_target(request.target());
    accepted.bluetooth = bluetooth_path && is_bridge_secret(request[BRIDGE_SECRET_HEADER], shared->bridge_secret);
    if (bluetooth_path && !accepted.bluetooth) log_refusal(*shared, peer.text, Refusal::BridgeSecret);
    link->ws.read_message_max(shared->limits.unauthenticated_message_max);
    link->ws.auto_fragment(false);
    link->ws.text(true);
    co_await link->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  }
  link->handshake_done = true;
  link->handshake_timer.cancel();
  if (!ec && link->closed_for_room) ec = asio::error::operation_aborted;
  if (ec) {
    PDX_LOG(Debug, kTarget, fmt::format("websocket handshake failed: {}", ec.message()));
    co_return std::nullopt;
  }
  // Until hello, the frames that the peer may send are counted.
  link->ws.next_layer().meter(shared->limits.pre_hello_frame_burst, shared->limits.pre_hello_frames_per_second);
  co_return accepted;
}

// What the connection's loop works with once the handshake is done.
struct ConnectionLoop {
  std::shared_ptr<Link> link;
  std::shared_ptr<AgentShared> shared;
  ConnectionState& state;
  ConnectionSlot& slot;
  LinkWriter& writer;
  base::BroadcastReceiver<ServerMessage>& pushes;
  base::Receiver<ConnectionSignal>& signals;
  SteadyClock::time_point idle_since = SteadyClock::now();
  bool counted_authenticated = false;
  // The agent works on a hello or pairing step; the admission keeps the connection meanwhile.
  bool stepping = false;
  // The agent decided for the phone, and the step has not ended yet.
  bool decided = false;

  void step_begins() {
    stepping = true;
    slot.stepping(true);
  }
  // Called from the thread that decides, while the task awaits that work.
  bool decide() {
    if (!slot.decided()) return false;
    decided = true;
    return true;
  }
};

void update_limits(ConnectionLoop& loop);

// One item that a source had ready.
struct ReadyKinds {
  struct Tick {};
  // A push for the phone; none after a lag (the missed pushes are skipped).
  struct Push {
    std::shared_ptr<const ServerMessage> message;
  };
  // A source closed: the connection ends.
  struct Closed {};
};
using Ready = std::variant<ReadyKinds::Tick, Frame, ReadyKinds::Push, ConnectionSignal, ReadyKinds::Closed>;

enum class Source : std::uint8_t { Tick, Frame, Push, Signal };

// The item of one source, if it has one.
std::optional<Ready> take_from(ConnectionLoop& loop, Source source) {
  Link& link = *loop.link;
  switch (source) {
    case Source::Tick:
      if (!link.tick_due) return std::nullopt;
      link.tick_due = false;
      return ReadyKinds::Tick{};
    case Source::Frame: {
      if (!link.mailbox) return std::nullopt;
      Frame frame = std::move(*link.mailbox);
      link.mailbox.reset();
      // An authenticated phone's next message is read while this one is handled, unless this
      // one is large: one connection holds one large message at a time.
      if (loop.state.authenticated && !frame.charge.active()) {
        link.read_allowed = true;
        link.reader_wake->notify();
      }
      return frame;
    }
    case Source::Push: {
      if (!loop.state.authenticated) return std::nullopt;
      auto r = loop.pushes.try_recv_shared();
      if (r) return ReadyKinds::Push{std::move(*r)};
      return base::match(
          r.error(), [](const base::BroadcastEmpty&) -> std::optional<Ready> { return std::nullopt; },
          [](const base::BroadcastLagged&) -> std::optional<Ready> { return ReadyKinds::Push{}; },
          [](const base::BroadcastClosed&) -> std::optional<Ready> { return ReadyKinds::Closed{}; });
    }
    case Source::Signal: {
      auto r = loop.signals.try_recv();
      if (r) return std::move(*r);
      if (r.error() == base::RecvError::Closed) return ReadyKinds::Closed{};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The item of the first source that has one, starting at a random source so that none of them
// has priority.
std::optional<Ready> take_ready(ConnectionLoop& loop) {
  static constexpr std::array<Source, 4> kSources = {Source::Tick, Source::Frame, Source::Push, Source::Signal};
  const auto start = static_cast<std::size_t>(base::random_below(kSources.size()));
  for (std::size_t k = 0; k < kSources.size(); ++k)
    if (auto ready = take_from(loop, kSources[(start + k) % kSources.size()])) return ready;
  return std::nullopt;
}

// Only a connection with a request in the queue looks at it; a connection that has neither
// said hello nor asked (for a while) is closed. Whether the connection ends.
bool on_tick(ConnectionLoop& loop) {
  AgentShared& shared = *loop.shared;
  ConnectionState& state = loop.state;
  if (state.pairing_pending) {
    auto queue = shared.pairing_queue.lock();
    expire_pending_pairings(shared, *queue);
    state.pairing_pending = std::ranges::any_of(
        *queue, [&](const PendingPairing& e) { return e.connection_id == state.connection_id; });
    if (!state.pairing_pending) loop.idle_since = SteadyClock::now();
    return false;
  }
  if (!state.authenticated && SteadyClock::now() - loop.idle_since >= shared.timings.unauthenticated_idle) {
    log_refusal(shared, state.peer_key, Refusal::Idle);
    return true;
  }
  return false;
}

// A message of the phone, handled completely; the end of its stream or a read failure ends the
// connection. Whether the connection ends.
asio::awaitable<bool> on_frame(ConnectionLoop& loop, Frame frame) {
  switch (frame.kind) {
    case Frame::Kind::Ended: co_return true;
    case Frame::Kind::Failed:
      if (frame.too_big) log_refusal(*loop.shared, loop.state.peer_key, Refusal::MessageTooBig);
      if (frame.too_many_frames) log_refusal(*loop.shared, loop.state.peer_key, Refusal::TooManyFrames);
      if (frame.over_in_flight) log_refusal(*loop.shared, loop.state.peer_key, Refusal::InFlight);
      PDX_LOG(Debug, kTarget, fmt::format("websocket error: {}", frame.error));
      co_return true;
    case Frame::Kind::Text:
      loop.slot.progressed(Progress::Spoke);
      if (loop.shared->hooks.handle_message) {
        // Each call is its own statement, awaited afterwards: g++ 12 mishandles by-value
        // arguments that live in the same full-expression as a co_await.
        auto handling = loop.shared->hooks.handle_message(loop.shared, loop.state, loop.writer, std::move(frame.text));
        co_await std::move(handling);
      }
      co_return false;
    case Frame::Kind::Binary: co_return false;  // phones speak text only
  }
  co_return false;
}

// A push, written as this connection receives it. Whether the connection ends.
asio::awaitable<bool> on_push(ConnectionLoop& loop, ReadyKinds::Push push) {
  if (!push.message) co_return false;
  std::string text;
  if (shaping_changes(*push.message, loop.state)) {
    ServerMessage message = *push.message;
    shape_push(message, loop.state);
    text = serialize_server_message(message);
  } else {
    text = serialize_server_message(*push.message);
  }
  auto writing = loop.writer.write_text(std::move(text));
  auto sent = co_await std::move(writing);
  co_return !sent;
}

asio::awaitable<bool> send_signalled(ConnectionLoop& loop, ConnectionSignal::Send send) {
  auto sending = send_server_message(loop.writer, std::move(send.message));
  auto sent = co_await std::move(sending);
  co_return !sent;
}

asio::awaitable<bool> end_on_disconnect(ConnectionSignal::Disconnect) { co_return true; }

// The desktop's decision on this connection's pairing request, if the request is still there. The
// user's approval decides for the phone as the request leaves the queue, with no moment between in
// which room-making could take the connection.
asio::awaitable<bool> apply_pairing_decision(ConnectionLoop& loop, ConnectionSignal::PairingDecision decision) {
  std::function<bool()> decide;
  if (decision.approved) decide = [&loop] { return loop.decide(); };
  auto entry = take_decided_request(*loop.shared, loop.state.connection_id, decision.request_id, decide);
  // Its request has left the queue: the connection is idle again from now, as after any request.
  if (entry) {
    loop.state.pairing_pending = false;
    loop.idle_since = SteadyClock::now();
  }
  if (entry && decision.approved) {
    auto approving = approve_pairing(std::move(*entry), false, loop.shared, loop.state, loop.writer);
    co_await std::move(approving);
  } else if (entry) {
    ServerMessage denied = ServerMessage::PairRejected{"denied"};
    auto sending = send_server_message(loop.writer, std::move(denied));
    (void)co_await std::move(sending);
  }
  co_return false;
}

asio::awaitable<bool> end_on_closed(ReadyKinds::Closed) { co_return true; }
asio::awaitable<bool> ticked(ConnectionLoop& loop) { co_return on_tick(loop); }

// The handling of one ready item, as the coroutine that does it. Whether the connection ends.
asio::awaitable<bool> handling_of(ConnectionLoop& loop, Ready ready) {
  return base::match(
      std::move(ready), [&](ReadyKinds::Tick&&) { return ticked(loop); },
      [&](Frame&& frame) { return on_frame(loop, std::move(frame)); },
      [&](ReadyKinds::Push&& push) { return on_push(loop, std::move(push)); },
      [&](ConnectionSignal&& signal) {
        return base::match(
            std::move(signal), [&](ConnectionSignal::Send&& send) { return send_signalled(loop, std::move(send)); },
            [&](ConnectionSignal::Disconnect&& d) { return end_on_disconnect(d); },
            [&](ConnectionSignal::PairingDecision&& decision) {
              return apply_pairing_decision(loop, std::move(decision));
            });
      },
      [&](ReadyKinds::Closed&& c) { return end_on_closed(c); });
}

// Once authenticated (by a hello or a pairing), a phone's messages may be large (counted
// against its device's budget), its frames are no longer counted, and it no longer counts
// against its peer's unauthenticated connections. Run when the agent's work on a step is done,
// before its answer is written, and after every item the loop handles.
void update_limits(ConnectionLoop& loop) {
  Link& link = *loop.link;
  const ConnectionState& state = loop.state;
  if (state.authenticated && !loop.counted_authenticated) {
    loop.counted_authenticated = true;
    link.in_flight_key = state.device_id ? *state.device_id : state.peer_key;
    link.ws.next_layer().stop_metering();
    link.ws.read_message_max(loop.shared->limits.authenticated_message_max);
    loop.slot.authenticated();
  }
  // The step's outcome is counted: the connection authenticated, its request queued (which the
  // queue marks), or the step failed. Whatever the phone does with the answer, it may make room
  // again.
  if (loop.stepping) {
    loop.stepping = false;
    loop.slot.stepping(false);
  }
  // A decision that held is counted as authentication above; one that did not (the approval's
  // save failed) leaves a connection that has not said hello.
  if (loop.decided) {
    loop.decided = false;
    if (!state.authenticated) loop.slot.undecided();
  }
}

// Lets the reader go on, and wants the tick while there is something for it to check: a
// waiting pairing request of this connection, or (before authentication) how long the
// connection has been idle.
void resume_reader_and_ticker(ConnectionLoop& loop) {
  Link& link = *loop.link;
  if (!link.read_allowed && !link.mailbox) {
    link.read_allowed = true;
    link.reader_wake->notify();
  }
  const bool tick_needed = loop.state.pairing_pending || !loop.state.authenticated;
  if (tick_needed && !link.tick_needed) {
    // The ticker sleeps, or waits for a write's deadline: it starts ticking at once.
    if (link.ticker_asleep)
      link.tick_wake->notify();
    else
      link.timer.cancel();
  }
  link.tick_needed = tick_needed;
}

// Handles the sources' items until one of them ends the connection.
asio::awaitable<void> serve(ConnectionLoop& loop) {
  // A connection closed to make room ends whatever it was doing.
  while (!loop.link->closed_for_room) {
    std::optional<Ready> ready = take_ready(loop);
    if (!ready) {
      co_await loop.link->loop_wake->wait();
      continue;
    }
    auto handling = handling_of(loop, std::move(*ready));
    if (co_await std::move(handling)) co_return;
    update_limits(loop);
    resume_reader_and_ticker(loop);
  }
}

asio::awaitable<void> connection_task(std::shared_ptr<Link> link, std::shared_ptr<AgentShared> shared,
                                      ConnectionSlot slot, PeerAddress peer) {
  auto ex = co_await asio::this_coro::executor;
  auto accepting = accept_websocket(link, shared, peer);
  const std::optional<Accepted> accepted = co_await std::move(accepting);
  if (!accepted) co_return;
  const bool bluetooth = accepted->bluetooth;
  slot.progressed(Progress::Upgraded);

  auto pushes = shared->pushes.subscribe();
  ConnectionState state;
  state.connection_id = shared->next_connection_id.fetch_add(1);
  auto [signal_tx, signal_rx] = base::unbounded_channel<ConnectionSignal>();
  // Destroyed in reverse order: the registration goes first, then the link shuts down.
  const LinkShutdown link_shutdown(link);
  const ConnectionRegistration registration(shared, state, std::move(signal_tx));
  state.peer_label = bluetooth ? "Bluetooth" : peer.text;
  state.is_bluetooth = bluetooth;
  // A Bluetooth phone is a peer of its own, not one of the loopback address's connections: its
  // device, when its bridge registered the port it connects from (counted so from the accept).
  if (bluetooth && !peer.bridge) slot.move_to(fmt::format("bluetooth:{}", state.connection_id));
  if (!bluetooth && peer.bridge) slot.move_to(peer.text);
  state.peer_key = slot.peer();
  slot.set_connection_id(state.connection_id);

  pushes.set_waker(link->loop_wake);
  signal_rx.set_waker(link->loop_wake);
  LinkWriter writer(link, shared->hooks, state.peer_key);
  asio::co_spawn(ex, read_frames(link, shared), asio::detached);
  asio::co_spawn(ex, run_ticks(link, shared, state.peer_key), asio::detached);

  ConnectionLoop loop{link, shared, state, slot, writer, pushes, signal_rx};
  state.step_begins = [&loop] { loop.step_begins(); };
  state.step_done = [&loop] { update_limits(loop); };
  state.decide = [&loop] { return loop.decide(); };
  auto serving = serve(loop);
  co_await std::move(serving);
}

// How admission closes this connection to make room for a newer one, from whatever thread
// admits that one: on the connection's strand, its socket is shut and its task ends.
SlotCloser room_closer(const std::shared_ptr<Link>& link, asio::strand<asio::any_io_executor> strand) {
  return [weak = std::weak_ptr<Link>(link), strand] {
    asio::post(strand, [weak] {
      auto l = weak.lock();
      if (!l) return;
      l->closed_for_room = true;
      l->abort();
      l->loop_wake->notify();
    });
  };
}

// Logs what ended a connection task by an exception; the task's own clean-up has run.
void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  PDX_LOG(Warn, kTarget, fmt::format("phone connection ended by an error: {}", what));
}

}  // namespace

bool is_bluetooth_request_target(std::string_view target) {
  const auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path.empty()) path = "/";
  return path == "/bluetooth";
}

asio::awaitable<std::expected<void, std::error_code>> send_server_message(ConnectionWriter& writer,
                                                                          ServerMessage message) {
  std::string text = serialize_server_message(message);
  auto writing = writer.write_text(std::move(text));
  auto result = co_await std::move(writing);
  co_return result;
}

void spawn_connection_task(tcp::socket socket, std::shared_ptr<AgentShared> shared) {
  PeerAddress peer = peer_address(socket);
  peer.bridge = registered_bridge_peer(*shared, peer.text, peer.port);
  // Admitted before anything is made for it: a refused newcomer costs only this.
  auto slot = admit_connection(shared, peer.bridge.value_or(peer.text));
  if (!slot) return;  // the socket closes here
  auto strand = asio::make_strand(shared->executor);
  // The socket moves to the connection's own strand.
  beast::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  base::UniqueFd fd(socket.release(ec));
  if (ec) return;
  tcp::socket own(strand);
  own.assign(protocol, fd.get(), ec);
  if (ec) return;
  (void)fd.release();  // the socket owns it now
  // Every message is one small frame, written when it is ready: with Nagle's algorithm a frame
  // written while the previous one awaits the phone's delayed acknowledgement waits ~40 ms.
  own.set_option(tcp::no_delay(true), ec);
  auto link = std::make_shared<Link>(std::move(own));
  slot->set_closer(room_closer(link, strand));
  asio::co_spawn(strand, connection_task(std::move(link), std::move(shared), std::move(*slot), std::move(peer)),
                 [](std::exception_ptr e) { log_task_failure(e); });
}

}  // namespace pordavix::core
