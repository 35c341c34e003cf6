// The WebSocket connection task. This is the one translation unit that instantiates Beast's
// WebSocket server (it is expensive to compile), behind the plain interface of connection.hpp.
//
// The task waits on four sources without giving any of them priority: the expiry tick, the
// frames of the phone, the pushes (once authenticated) and the connection's signal channel.
// Frames come from a reader coroutine through a one-slot mailbox, and every source wakes one
// notifier; nothing is cancelled, so no received frame or signal is ever lost.
#include "core/server/connection.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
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
#include "core/bluetooth/bridge.hpp"
#include "core/server/pairing.hpp"

namespace pordavix::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "pordavix_core::server";
constexpr std::size_t kReadMessageMax = 64u * 1024 * 1024;
constexpr std::size_t kBluetoothArtworkMax = 32'768;

// What the reader hands over: one message, or the end of the stream.
struct Frame {
  enum class Kind { Text, Binary, Ended, Failed } kind = Kind::Ended;
  std::string text;
  beast::error_code error;
};

// Everything the connection's coroutines share; they all run on one strand.
struct Link {
  explicit Link(tcp::socket socket) : ws(std::move(socket)), timer(ws.get_executor()) {}
  websocket::stream<tcp::socket> ws;
  asio::steady_timer timer;
  std::optional<Frame> mailbox;
  std::shared_ptr<base::Notifier> loop_wake = base::Notifier::make();
  std::shared_ptr<base::Notifier> reader_wake = base::Notifier::make();
  bool tick_due = true;  // the first tick is due at once
  bool stopping = false;
};

class LinkWriter final : public ConnectionWriter {
 public:
  explicit LinkWriter(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  asio::awaitable<std::expected<void, std::error_code>> write_text(std::string text) override {
    beast::error_code ec;
    co_await link_->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return std::expected<void, std::error_code>{};
  }

 private:
  std::shared_ptr<Link> link_;
};

bool is_closed_stream(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream;
}

// Reads messages into the mailbox, one at a time: the next read starts once the task took it.
asio::awaitable<void> read_frames(std::shared_ptr<Link> link) {
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await link->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    Frame frame;
    if (ec) {
      frame.kind = is_closed_stream(ec) ? Frame::Kind::Ended : Frame::Kind::Failed;
      frame.error = ec;
    } else if (link->ws.got_text()) {
      frame.kind = Frame::Kind::Text;
      frame.text = beast::buffers_to_string(buffer.data());
    } else {
      frame.kind = Frame::Kind::Binary;
    }
    const bool last = frame.kind == Frame::Kind::Ended || frame.kind == Frame::Kind::Failed;
    if (link->stopping) co_return;
    link->mailbox = std::move(frame);
    link->loop_wake->notify();
    if (last) co_return;
    while (link->mailbox && !link->stopping) co_await link->reader_wake->wait();
    if (link->stopping) co_return;
  }
}

asio::awaitable<void> run_ticks(std::shared_ptr<Link> link, std::chrono::milliseconds period) {
  while (!link->stopping) {
    link->timer.expires_after(period);
    beast::error_code ec;
    co_await link->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (link->stopping) co_return;
    link->tick_due = true;
    link->loop_wake->notify();
  }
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

enum class Source { Tick, Frame, Push, Signal };

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<AgentShared> shared) {
  // Before the handshake: the peer's address and whether it is this machine.
  std::string label_candidate;
  bool loopback = false;
  {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (!ec) {
      auto address = peer.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      label_candidate = address.to_string();
      loopback = is_loopback(address);
    }
  }

  auto link = std::make_shared<Link>(std::move(socket));
  bool bluetooth = false;
  {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    beast::error_code ec;
    co_await http::async_read(link->ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      bluetooth = loopback && is_bluetooth_request_target(request.target()) &&
                  is_bridge_secret(request[BRIDGE_SECRET_HEADER], shared->bridge_secret);
      if (loopback && is_bluetooth_request_target(request.target()) && !bluetooth)
        PDX_LOG(Warn, kTarget, "Bluetooth path asked for without the bridge's secret; served as a network phone",
                {"peer", label_candidate});
      link->ws.read_message_max(kReadMessageMax);
      link->ws.auto_fragment(false);
      link->ws.text(true);
      co_await link->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      PDX_LOG(Debug, kTarget, fmt::format("websocket handshake failed: {}", ec.message()));
      co_return;
    }
  }

  // Set-up.
  auto pushes = shared->pushes.subscribe();
  ConnectionState state;
  state.connection_id = shared->next_connection_id.fetch_add(1);
  auto [signal_tx, signal_rx] = base::unbounded_channel<ConnectionSignal>();
  shared->connections.lock()->insert_or_assign(state.connection_id, std::move(signal_tx));
  state.peer_label = bluetooth ? "Bluetooth" : label_candidate;
  state.is_bluetooth = bluetooth;

  pushes.set_waker(link->loop_wake);
  signal_rx.set_waker(link->loop_wake);
  LinkWriter writer(link);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_frames(link), asio::detached);
  asio::co_spawn(ex, run_ticks(link, shared->timings.tick), asio::detached);

  for (bool ended = false; !ended;) {
    // Find a source with an item, starting at a random one.
    static constexpr std::array<Source, 4> kSources = {Source::Tick, Source::Frame, Source::Push, Source::Signal};
    const auto start = static_cast<std::size_t>(base::random_below(4));
    std::optional<Source> ready;
    std::optional<ServerMessage> push;
    std::optional<ConnectionSignal> signal;
    std::optional<Frame> frame;
    for (std::size_t k = 0; k < kSources.size() && !ready && !ended; ++k) {
      switch (kSources[(start + k) % kSources.size()]) {
        case Source::Tick:
          if (link->tick_due) {
            link->tick_due = false;
            ready = Source::Tick;
          }
          break;
        case Source::Frame:
          if (link->mailbox) {
            frame = std::move(link->mailbox);
            link->mailbox.reset();
            link->reader_wake->notify();
            ready = Source::Frame;
          }
          break;
        case Source::Push:
          if (state.authenticated) {
            auto r = pushes.try_recv();
            if (r) {
              push = std::move(*r);
              ready = Source::Push;
            } else if (std::holds_alternative<base::BroadcastClosed>(r.error())) {
              ended = true;
            } else if (std::holds_alternative<base::BroadcastLagged>(r.error())) {
              ready = Source::Push;  // the missed pushes are skipped; the next pass reads on
            }
          }
          break;
        case Source::Signal: {
          auto r = signal_rx.try_recv();
          if (r) {
            signal = std::move(*r);
            ready = Source::Signal;
          } else if (r.error() == base::RecvError::Closed) {
            ended = true;
          }
          break;
        }
      }
    }
    if (ended) break;
    if (!ready) {
      co_await link->loop_wake->wait();
      continue;
    }

    if (*ready == Source::Tick) {
      auto queue = shared->pairing_queue.lock();
      expire_pending_pairings(*shared, *queue);
    } else if (*ready == Source::Frame) {
      if (frame->kind == Frame::Kind::Ended) {
        ended = true;
      } else if (frame->kind == Frame::Kind::Failed) {
        PDX_LOG(Debug, kTarget, fmt::format("websocket error: {}", frame->error.message()));
        ended = true;
      } else if (frame->kind == Frame::Kind::Text && shared->hooks.handle_message) {
        // Each call is its own statement, awaited afterwards: g++ 12 mishandles by-value
        // arguments that live in the same full-expression as a co_await.
        auto handling = shared->hooks.handle_message(shared, state, writer, std::move(frame->text));
        co_await std::move(handling);
      }
    } else if (*ready == Source::Push) {
      if (push) {
        ServerMessage message = std::move(*push);
        shape_push(message, state);
        auto sending = send_server_message(writer, std::move(message));
        auto sent = co_await std::move(sending);
        if (!sent) ended = true;
      }
    } else if (auto* send = signal->get_if<ConnectionSignal::Send>()) {
      ServerMessage message = send->message;
      auto sending = send_server_message(writer, std::move(message));
      auto sent = co_await std::move(sending);
      if (!sent) ended = true;
    } else if (signal->get_if<ConnectionSignal::Disconnect>()) {
      ended = true;
    } else if (auto* decision = signal->get_if<ConnectionSignal::PairingDecision>()) {
      auto entry = take_decided_request(*shared, state.connection_id, decision->request_id);
      if (entry && decision->approved) {
        auto approving = approve_pairing(std::move(*entry), false, shared, state, writer);
        co_await std::move(approving);
      } else if (entry) {
        ServerMessage denied = ServerMessage::PairRejected{"denied"};
        auto sending = send_server_message(writer, std::move(denied));
        (void)co_await std::move(sending);
      }
    }
  }

  // End of the connection.
  shared->connections.lock()->erase(state.connection_id);
  if (state.device_id) {
    auto devices = shared->device_connections.lock();
    auto it = devices->find(*state.device_id);
    if (it != devices->end()) {
      it->second.erase(state.connection_id);
      if (it->second.empty()) devices->erase(it);
    }
  }
  remove_pending_for_connection(*shared, state.connection_id);
  if (state.device_name) (void)shared->agent_events.send(AgentEvent::ClientDisconnected{*state.device_name});

  link->stopping = true;
  link->timer.cancel();
  link->reader_wake->notify();
  beast::error_code ignored;
  link->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  link->ws.next_layer().close(ignored);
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
  auto strand = asio::make_strand(shared->executor);
  // The socket moves to the connection's own strand.
  beast::error_code ec;
  tcp::socket own(strand);
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  own.assign(protocol, socket.release(), ec);
  if (ec) return;
  // Every message is one small frame, written when it is ready: with Nagle's algorithm a frame
  // written while the previous one awaits the phone's delayed acknowledgement waits ~40 ms.
  own.set_option(tcp::no_delay(true), ec);
  asio::co_spawn(strand, connection_task(std::move(own), std::move(shared)), asio::detached);
}

}  // namespace pordavix::core
