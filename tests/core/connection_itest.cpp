// link: pordavix_core_server
// WebSocket connections against a real Beast client over loopback: the handshake and the
// "/bluetooth" path, connection ids, pushes held until authentication and shaped per
// connection, signals, ping and binary frames, decisions, the expiry tick and the clean-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "base/log.hpp"
#include "core/agent.hpp"
#include "core/bluetooth/bridge.hpp"
#include "core/server/connection.hpp"
#include "core/server/limits.hpp"
#include "core/server/pairing.hpp"
#include "core/support/raw_client.hpp"
#include "core/support/slot_progress.hpp"
#include "core/support/ws_phone.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace pordavix;
using namespace pordavix::core;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using pordavix::test::Phone;
using pordavix::test::RawClient;
using pordavix::test::Stall;
using pordavix::test::wait_until;

namespace {

// Answers a few test operations so that the tests can see and change the connection.
asio::awaitable<void> test_handler(std::shared_ptr<AgentShared> shared, ConnectionState& state,
                                   ConnectionWriter& writer, std::string text) {
  json in = json::parse(text, nullptr, false);
  json out;
  const std::string op = in.is_object() ? in.value("op", "") : "";
  if (op == "who") {
    out = {{"id", state.connection_id}, {"peer", state.peer_label}, {"bt", state.is_bluetooth}};
  } else if (op == "auth") {
    state.authenticated = true;
    state.device_id = in["device"].get<std::string>();
    state.device_name = in["name"].get<std::string>();
    register_session(*shared, state.connection_id, *state.device_id);
    out = {{"ok", "auth"}};
  } else if (op == "select") {
    state.player_selection = true;
    out = {{"ok", "select"}};
  } else if (op == "pair") {
    auto r = enqueue_pairing_request(*shared, state, in["device"].get<std::string>(), "Phone", std::nullopt);
    if (!r) co_return;
    out = {{"rejected", *r}};
  } else {
    out = {{"echo", text}};
  }
  std::string reply = out.dump();
  auto writing = writer.write_text(std::move(reply));
  (void)co_await std::move(writing);
}

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = std::make_shared<AgentShared>();
    shared->executor = rt.executor();
    shared->blocking_pool = &rt.blocking_pool();
    shared->clock = clock;
    shared->timings.tick = 20ms;
    *shared->config.lock() = Config::defaults();
    shared->config_path = dir_ / "config.json";
    auto [tx, rx] = base::unbounded_channel<AgentEvent>();
    shared->agent_events = tx;
    events = std::move(rx);
    shared->hooks.handle_message = test_handler;
    auto server = bind_listener(shared, 0);
    ASSERT_TRUE(server);
    port = server->local_addr.port();
    handle.emplace(std::move(*server));
  }
  void TearDown() override {
    handle.reset();
  }

  // The upgrade request's header with which the Bluetooth bridge proves itself.
  std::vector<std::pair<std::string, std::string>> bridge() const {
    return {{std::string(BRIDGE_SECRET_HEADER), shared->bridge_secret}};
  }

  // Waits for the next desktop event.
  std::optional<AgentEvent> next_event() {
    auto e = events.recv_for(10s);
    if (!e) return std::nullopt;
    return std::move(*e);
  }

  base::Runtime rt{2, 2};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(1'700'000'000'000ULL);
  std::shared_ptr<AgentShared> shared;
  base::Receiver<AgentEvent> events;
  std::optional<ServerHandle> handle;
  std::uint16_t port = 0;
  pordavix::test::TempDir temp_dir_{"pdx-conn"};
  std::filesystem::path dir_ = temp_dir_.path();
};

SessionSnapshot session(std::string id, bool available) {
  SessionSnapshot s;
  s.id = std::move(id);
  s.app_name = "Player";
  s.available = available;
  return s;
}

ServerMessage state_with(std::vector<SessionSnapshot> sessions) {
  ServerMessage::State st;
  st.sessions = std::move(sessions);
  return st;
}

std::optional<std::string> first_non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    auto addr = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    if (!addr.is_loopback()) found = addr.to_string();
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

TEST_F(Connections, BluetoothPathOnlyFromLoopbackAndExactly) {
  struct Case {
    std::string target;
    bool bluetooth;
  };
  for (const auto& c : std::vector<Case>{{"/bluetooth?x=1&y", true},
                                         {"/bluetooth", true},
                                         {"/bluetooth/", false},
                                         {"/Bluetooth", false},
                                         {"/bluetooth/more", false},
                                         {"/", false}}) {
    SCOPED_TRACE(c.target);
    Phone p(port, c.target, "127.0.0.1", bridge());
    auto who = p.who();
    EXPECT_EQ(who["bt"], c.bluetooth);
    EXPECT_EQ(who["peer"], c.bluetooth ? "Bluetooth" : "127.0.0.1");
  }
  EXPECT_TRUE(is_bluetooth_request_target("/bluetooth?"));
  EXPECT_FALSE(is_bluetooth_request_target("?bluetooth"));
  EXPECT_FALSE(is_bluetooth_request_target(""));
}

TEST_F(Connections, TheBluetoothPathWithoutTheBridgesSecretIsAnOrdinaryConnection) {
  // Any local program (or a web page in a local browser) can ask for "/bluetooth"; only the
  // bridge knows the secret. Without it, or with a wrong one, the peer is a network phone.
  base::log::ScopedCapture logs;
  const std::string wrong(shared->bridge_secret.size(), '0');
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{std::string(BRIDGE_SECRET_HEADER), wrong}}, {{std::string(BRIDGE_SECRET_HEADER), ""}}}) {
    Phone p(port, "/bluetooth", "127.0.0.1", headers);
    auto who = p.who();
    EXPECT_EQ(who["bt"], false);
    EXPECT_EQ(who["peer"], "127.0.0.1");
  }
  // Logged once for the peer, not for each connection.
  EXPECT_EQ(logs->with_message("Bluetooth path asked for without the bridge's secret; served as a network phone").size(),
            1u);
}

TEST_F(Connections, BluetoothPathFromTheNetworkIsAnOrdinaryConnection) {
  auto ip = first_non_loopback_ipv4();
  if (!ip) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  Phone p(port, "/bluetooth", *ip, bridge());
  auto who = p.who();
  EXPECT_EQ(who["bt"], false);
  EXPECT_EQ(who["peer"], *ip);
}

TEST_F(Connections, AFailedHandshakeTakesNoConnectionId) {
  {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    asio::streambuf reply;
    boost::system::error_code ec;
    asio::read_until(s, reply, "\r\n", ec);
    std::string line{asio::buffers_begin(reply.data()), asio::buffers_end(reply.data())};
    EXPECT_TRUE(line.starts_with("HTTP/1.1 400")) << line;
  }
  Phone a(port);
  EXPECT_EQ(a.who()["id"], 1);
  Phone b(port);
  EXPECT_EQ(b.who()["id"], 2);
}

TEST_F(Connections, PushesWaitForAuthenticationThenArriveOldestFirst) {
  Phone p(port);
  EXPECT_EQ(p.who()["id"], 1);  // subscribed once the handshake is done
  for (int i = 0; i < 70; ++i)
    shared->pushes.send(ServerMessage::MediaReset{"s" + std::to_string(i), static_cast<std::uint64_t>(i)});
  // Not authenticated: the reply comes, no push.
  EXPECT_EQ(p.who()["id"], 1);
  p.send_json({{"op", "auth"}, {"device", "dev"}, {"name", "Ana"}});
  EXPECT_EQ(p.read_json()["ok"], "auth");
  // The last 64 arrive in order after the handler's own reply.
  for (int i = 6; i < 70; ++i) {
    auto m = p.read_json();
    EXPECT_EQ(m["session_id"], "s" + std::to_string(i));
  }
  shared->pushes.send(ServerMessage::Pong{});
  EXPECT_EQ(p.read_json()["type"], "pong");
}

TEST_F(Connections, PushesAreShapedPerConnection) {
  Phone plain(port), bt(port, "/bluetooth", "127.0.0.1", bridge()), chooser(port);
  plain.send_json({{"op", "auth"}, {"device", "a"}, {"name", "A"}});
  bt.send_json({{"op", "auth"}, {"device", "b"}, {"name", "B"}});
  chooser.send_json({{"op", "auth"}, {"device", "c"}, {"name", "C"}});
  chooser.send_json({{"op", "select"}});
  plain.read_json(), bt.read_json(), chooser.read_json(), chooser.read_json();

  const std::string at_limit(32'768, 'A'), over(32'769, 'A');
  shared->pushes.send(ServerMessage::Artwork{"s", 3, "image/png", at_limit});
  shared->pushes.send(ServerMessage::Artwork{"s", 4, "image/png", over});
  shared->pushes.send(state_with({session("gone", false), session("live", true)}));

  EXPECT_EQ(bt.read_json()["data_base64"].get<std::string>().size(), 32'768u);
  EXPECT_EQ(bt.read_json(), json::parse(R"({"type":"artwork","session_id":"s","media_revision":4})"));
  EXPECT_EQ(plain.read_json()["data_base64"].get<std::string>().size(), 32'768u);
  EXPECT_EQ(plain.read_json()["data_base64"].get<std::string>().size(), 32'769u);
  chooser.read_json(), chooser.read_json();

  auto plain_state = plain.read_json();
  ASSERT_EQ(plain_state["sessions"].size(), 1u);
  EXPECT_EQ(plain_state["sessions"][0]["id"], "live");
  EXPECT_EQ(chooser.read_json()["sessions"].size(), 2u);

  // A Send signal goes out unchanged, unavailable sessions included.
  const std::uint64_t plain_id = plain.who()["id"];
  notify_connection(*shared, plain_id, ConnectionSignal::Send{state_with({session("gone", false)})});
  EXPECT_EQ(plain.read_json()["sessions"].size(), 1u);
}

TEST_F(Connections, PingIsAnsweredAndBinaryFramesIgnored) {
  Phone p(port);
  p.ping("hello-42");
  p.send_binary(std::string("\x00\x01\x02", 3));
  auto who = p.who();  // reading also processes the pong
  EXPECT_EQ(who["id"], 1);
  ASSERT_EQ(p.pongs().size(), 1u);
  EXPECT_EQ(p.pongs()[0], "hello-42");
}

TEST_F(Connections, DecisionsOnlyForTheOwnHeadRequest) {
  Phone a(port), b(port), c(port);
  a.send_json({{"op", "pair"}, {"device", "dev-a"}});
  auto a_pending = a.read_json();
  EXPECT_EQ(a_pending["queue_position"], 0);
  b.send_json({{"op", "pair"}, {"device", "dev-b"}});
  EXPECT_EQ(b.read_json()["queue_position"], 1);
  c.send_json({{"op", "pair"}, {"device", "dev-c"}});
  EXPECT_EQ(c.read_json()["queue_position"], 2);
  ASSERT_TRUE(next_event());  // a became the head

  // A decision that reaches a connection whose request is not the head: nothing, still open.
  const std::uint64_t b_id = b.who()["id"];
  notify_connection(*shared, b_id, ConnectionSignal::PairingDecision{a_pending["request_id"], true});
  EXPECT_EQ(b.who()["id"], b_id);

  ASSERT_TRUE(decide_pairing_request(*shared, a_pending["request_id"].get<std::string>(), false));
  EXPECT_EQ(a.read_json(), json::parse(R"({"type":"pair_rejected","reason":"denied"})"));
  EXPECT_EQ(b.read_json()["queue_position"], 0);
  EXPECT_EQ(c.read_json()["queue_position"], 1);
  auto e = next_event();
  ASSERT_TRUE(e && e->get_if<AgentEvent::PairRequested>());

  // An approval completes on the connection: pair_ok, then it is authenticated.
  auto head = pending_pairing_view(*shared);
  ASSERT_TRUE(head);
  ASSERT_TRUE(decide_pairing_request(*shared, head->request_id, true));
  auto ok = b.read_json();
  EXPECT_EQ(ok["type"], "pair_ok");
  EXPECT_EQ(ok["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(c.read_json()["queue_position"], 0);
  e = next_event();
  ASSERT_TRUE(e && e->get_if<AgentEvent::PairRequested>());  // c moved up
  e = next_event();
  ASSERT_TRUE(e && e->get_if<AgentEvent::PairCompleted>());
  shared->pushes.send(ServerMessage::Pong{});
  EXPECT_EQ(b.read_json()["type"], "pong");
}

TEST_F(Connections, SilentConnectionsStillExpireRequests) {
  Phone a(port);
  a.send_json({{"op", "pair"}, {"device", "dev-a"}});
  EXPECT_EQ(a.read_json()["type"], "pair_pending");
  clock->advance(120s);
  // Only the tick runs now.
  EXPECT_EQ(a.read_json(), json::parse(R"({"type":"pair_rejected","reason":"expired"})"));
}

TEST_F(Connections, RemovingADeviceEndsItsConnectionsWithoutCloseFrame) {
  Phone a1(port), a2(port), other(port);
  a1.send_json({{"op", "auth"}, {"device", "dev-a"}, {"name", "Ana"}});
  a2.send_json({{"op", "auth"}, {"device", "dev-a"}, {"name", "Ana"}});
  other.send_json({{"op", "auth"}, {"device", "dev-b"}, {"name", "Bo"}});
  a1.read_json(), a2.read_json(), other.read_json();

  ASSERT_TRUE(remove_paired_device(*shared, "dev-a"));
  for (auto* p : {&a1, &a2}) {
    auto r = p->read();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error(), websocket::error::closed) << "no close frame is sent";
    EXPECT_NE(r.error(), asio::error::timed_out);
  }
  for (int i = 0; i < 2; ++i) {
    auto e = next_event();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->get_if<AgentEvent::ClientDisconnected>());
    EXPECT_EQ(e->get_if<AgentEvent::ClientDisconnected>()->device_name, "Ana");
  }
  EXPECT_TRUE(other.who().contains("id"));
  EXPECT_FALSE(shared->device_connections.lock()->contains("dev-a"));
  EXPECT_EQ(shared->connections.lock()->size(), 1u);
}

TEST_F(Connections, ClosingBeforeAuthenticationRaisesNothingButDropsRequests) {
  {
    Phone a(port);
    a.send_json({{"op", "pair"}, {"device", "dev-a"}});
    a.read_json();
    ASSERT_TRUE(next_event());  // PairRequested
  }
  ASSERT_TRUE(wait_until([&] { return shared->connections.lock()->empty(); }));
  Phone b(port);
  b.send_json({{"op", "pair"}, {"device", "dev-b"}});
  // a's request is gone once its clean-up ran; b's is the head.
  EXPECT_EQ(b.read_json()["queue_position"], 0);
  auto e = next_event();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->get_if<AgentEvent::PairRequested>());
  EXPECT_EQ(shared->pairing_queue.lock()->size(), 1u);
  EXPECT_FALSE(events.try_recv());  // no ClientDisconnected for a
}

// ---------------------------------------------------------------------------------------------
// Limits on what a peer may hold, against real clients over loopback.


TEST_F(Connections, HalfSentUpgradesAreRefusedBeyondThePeersLimitAndEndAtTheDeadline) {
  shared->limits.max_unauthenticated_per_peer = 3;
  shared->timings.handshake_timeout = 300ms;
  base::log::ScopedCapture logs;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send_half_upgrade());
  }
  // Over the peer's limit: closed at once; within it: closed when the deadline passes.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(clients[3]->closed_by_server());
  EXPECT_TRUE(clients[4]->closed_by_server());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(clients[static_cast<std::size_t>(i)]->closed_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::TooManyUnauthenticated))).size(), 1u);
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::HandshakeTimeout))).size(), 1u);
  // Their places are free again: phones connect, up to the limit while none has said hello.
  ASSERT_TRUE(wait_until([&] { return shared->peers.lock()->connections == 0; }));
  Phone a(port), b(port), c(port);
  EXPECT_EQ(a.who()["peer"], "127.0.0.1");
  RawClient refused(port);
  EXPECT_TRUE(refused.closed_by_server());
  // An authenticated phone no longer counts against its address.
  a.send_json({{"op", "auth"}, {"device", "dev-a"}, {"name", "Ana"}});
  a.read_json();
  ASSERT_TRUE(wait_until([&] { return shared->peers.lock()->peers["127.0.0.1"].unauthenticated == 2; }));
  Phone d(port);
  EXPECT_EQ(d.who()["peer"], "127.0.0.1");
}

TEST_F(Connections, ConnectionsBeyondTheTotalAreRefused) {
  shared->limits.max_connections = 3;
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < 3; ++i) {
    phones.push_back(std::make_unique<Phone>(port));
    phones.back()->send_json({{"op", "auth"}, {"device", "d" + std::to_string(i)}, {"name", "P"}});
    phones.back()->read_json();
    phones.back()->who();  // the connection has taken its authentication into account
  }
  RawClient refused(port);
  EXPECT_TRUE(refused.closed_by_server());
  // A place that frees up takes a phone again.
  phones.pop_back();
  ASSERT_TRUE(wait_until([&] { return shared->peers.lock()->connections == 2; }));
  Phone again(port);
  EXPECT_EQ(again.who()["peer"], "127.0.0.1");
}

TEST_F(Connections, MessagesBeforeAHelloAreSmallAfterItAsLargeAsEver) {
  base::log::ScopedCapture logs;
  // Up to the limit before authentication, a message is handled; one byte more ends the connection.
  Phone small(port);
  const std::string at_limit(kUnauthenticatedMessageMax, 'x');
  small.send(at_limit);
  EXPECT_EQ(small.read_json()["echo"], at_limit);
  Phone big(port);
  big.send(std::string(kUnauthenticatedMessageMax + 1, 'x'));
  auto r = big.read();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), asio::error::timed_out);
  // Beast answers the oversized message with its close frame before the task logs the refusal.
  const std::string too_big(refusal_message(Refusal::MessageTooBig));
  EXPECT_TRUE(wait_until([&] { return !logs->with_message(too_big).empty(); }));

  // A frame header that announces 60 MiB is refused before anything is reserved for it.
  RawClient raw(port);
  ASSERT_TRUE(raw.upgrade());
  ASSERT_TRUE(raw.write(RawClient::frame_header(60u << 20) + "x"));
  EXPECT_TRUE(raw.closed_by_server());

  // Once authenticated, larger messages are read again.
  small.send_json({{"op", "auth"}, {"device", "dev-a"}, {"name", "Ana"}});
  small.read_json();
  const std::string large(3 * kUnauthenticatedMessageMax, 'y');
  small.send(large);
  EXPECT_EQ(small.read_json()["echo"], large);
}

TEST_F(Connections, ConnectionsThatNeitherSayHelloNorAskAreClosed) {
  shared->timings.unauthenticated_idle = 300ms;
  base::log::ScopedCapture logs;
  Phone silent(port), authed(port), asking(port);
  authed.send_json({{"op", "auth"}, {"device", "dev-a"}, {"name", "Ana"}});
  authed.read_json();
  asking.send_json({{"op", "pair"}, {"device", "dev-b"}});
  EXPECT_EQ(asking.read_json()["type"], "pair_pending");

  auto r = silent.read();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), asio::error::timed_out);
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::Idle))).size(), 1u);
  // An authenticated connection and one whose request waits stay open.
  EXPECT_EQ(authed.who()["peer"], "127.0.0.1");
  EXPECT_EQ(asking.who()["peer"], "127.0.0.1");
  // Once its request has ended, the asking connection has its time again, then goes too.
  clock->advance(120s);
  EXPECT_EQ(asking.read_json()["reason"], "expired");
  auto ended = asking.read();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error(), asio::error::timed_out);
}

TEST_F(Connections, APhoneThatStopsReadingIsDisconnected) {
  shared->timings.write_timeout = 300ms;
  base::log::ScopedCapture logs;
  Phone stuck(port);
  stuck.send_json({{"op", "auth"}, {"device", "dev-a"}, {"name", "Ana"}});
  stuck.read_json();
  // Authenticated and without a waiting request, its ticker goes to sleep; the first write
  // wakes it to watch the deadline.
  std::this_thread::sleep_for(5 * shared->timings.tick);
  // Far more than the socket buffers hold, and the phone reads none of it.
  const std::string picture(1 << 20, 'A');
  for (std::uint64_t i = 0; i < kPushCapacity; ++i)
    shared->pushes.send(ServerMessage::Artwork{"s", i, "image/png", picture});
  auto e = next_event();
  ASSERT_TRUE(e && e->get_if<AgentEvent::ClientDisconnected>());
  EXPECT_TRUE(shared->connections.lock()->empty());
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::WriteTimeout))).size(), 1u);
}

TEST_F(Connections, AnExceptionInAConnectionEndsOnlyThatConnection) {
  // A handler that runs out of memory: its connection is cleaned up and closed, the others and
  // new ones are served.
  shared->hooks.handle_message = [](std::shared_ptr<AgentShared> s, ConnectionState& state, ConnectionWriter& w,
                                    std::string text) -> asio::awaitable<void> {
    if (text == "fail") throw std::bad_alloc();
    return test_handler(std::move(s), state, w, std::move(text));
  };
  Phone other(port);
  // The server numbers a connection once its handshake is written, so take the id before the
  // next phone connects.
  const auto other_id = other.who()["id"];
  Phone failing(port);
  failing.send_json({{"op", "auth"}, {"device", "dev-f"}, {"name", "Fay"}});
  failing.read_json();
  failing.send("fail");
  auto r = failing.read();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), asio::error::timed_out);
  auto e = next_event();
  ASSERT_TRUE(e && e->get_if<AgentEvent::ClientDisconnected>());
  EXPECT_FALSE(shared->device_connections.lock()->contains("dev-f"));
  EXPECT_EQ(other.who()["id"], other_id);
  Phone fresh(port);
  EXPECT_EQ(fresh.who()["id"], 3);
}

namespace {

// A phone at 127.0.0.1 that goes straight to its hello (through the test handler): `meanwhile`
// runs while its upgrade request is on its way and again while its hello is, each time once the
// server has counted the phone's step and the clock has moved on. Whether its hello was answered.
bool phone_says_hello_while(AgentShared& shared, base::ManualClock& clock, std::uint16_t port,
                            test::StepWatch& watch, const std::function<void()>& meanwhile) {
  RawClient phone(port);
  (void)watch.seen([&] { return test::counts_connection(shared, "127.0.0.1", Progress::Accepted); }, "the phone");
  clock.advance(1ms);
  meanwhile();
  if (!phone.upgrade()) return false;
  (void)watch.seen([&] { return test::counts_connection(shared, "127.0.0.1", Progress::Upgraded); },
                   "the phone's upgrade");
  clock.advance(1ms);
  meanwhile();
  return phone.send_text(json{{"op", "auth"}, {"device", "dev-a"}, {"name", "Ana"}}.dump()) &&
         phone.read_until(R"("ok":"auth")");
}

// Admits a connection from `peer` straight through the admission, without a socket, and keeps
// its place in `held`; `close` is how making room closes it. Whether it was admitted.
bool admit_and_hold(const std::shared_ptr<AgentShared>& shared, const std::string& peer,
                    std::vector<ConnectionSlot>& held, SlotCloser close = [] {}) {
  auto slot = admit_connection(shared, peer);
  if (!slot) return false;
  slot->set_closer(std::move(close));
  held.push_back(std::move(*slot));
  return true;
}

}  // namespace

TEST_F(Connections, AChurningFloodCannotCloseAPhoneOnItsWayToHello) {
  // A flood holds every place that a newcomer may take without making room (the phone's network's
  // share, or everyone's from many networks), each connection stalled where its kind stops, and
  // renews the connections that the server closes. While the phone's upgrade request is on its
  // way, and again while its hello is, the flood's newcomers close all but one of the
  // connections that stalled before the phone's last step: the phone, which keeps moving, is
  // never the one closed. The clock moves between any two steps.
  shared->limits.max_unauthenticated_per_prefix = 8;
  shared->limits.max_unauthenticated = 16;
  struct Case {
    std::string name;
    Stall stall;
    bool own_network;
  };
  std::vector<Case> cases;
  for (const auto& [stall, stops] : {std::pair{Stall::HalfSent, "half-sent upgrades"},
                                     std::pair{Stall::Upgraded, "upgrades, then silence"},
                                     std::pair{Stall::Spoke, "upgrades and one message"}}) {
    cases.push_back({fmt::format("{} from the phone's own network", stops), stall, true});
    cases.push_back({fmt::format("{} from many networks", stops), stall, false});
  }
  int own_cases = 0;
  int other_cases = 0;
  test::StepWatch watch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t places = c.own_network ? 8 : 16;
    const int case_no = c.own_network ? own_cases++ : other_cases++;
    int next = 0;
    // A fresh address for each connection of the flood.
    const auto source = [&] {
      const int n = next++;
      return c.own_network ? fmt::format("127.0.0.{}", 2 + 20 * case_no + n) : fmt::format("127.{}.{}.1", 1 + case_no, n);
    };
    std::vector<std::unique_ptr<RawClient>> flood;
    const auto renew = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        flood.push_back(test::stalled_connection(*shared, port, source(), c.stall, watch, R"({"op":"who"})"));
        clock->advance(1ms);
      }
    };
    renew(places - 1);
    // The flood's connections have stalled (a phone's step takes far less than 300 ms); the
    // phone moves within a step's time.
    clock->advance(300ms);
    EXPECT_TRUE(phone_says_hello_while(*shared, *clock, port, watch, [&] {
      renew(places - 2);
      // Every newcomer found the places taken and closed one to come in.
      EXPECT_EQ(shared->peers.lock()->unauthenticated, places);
    }));

    flood.clear();
    ASSERT_TRUE(wait_until([&] { return shared->peers.lock()->connections == 0; }));
  }
}

TEST_F(Connections, ASwarmOfAddressesCannotKeepAPhoneOut) {
  // Peers at many addresses hold every place for connections that have not said hello with
  // half-sent upgrades, two from each address, and keep opening more, each of which closes one
  // to come in. The phone is let in all the same (the connection that stalled longest makes
  // room), and says hello while the swarm goes on.
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::size_t places;
  };
  std::vector<Case> cases;
  cases.push_back({"32 addresses in 4 other networks", {}, kMaxUnauthenticated});
  for (int net = 0; net < 4; ++net) {
    auto more = test::loopback_addresses(fmt::format("127.0.{}.", 10 + net), 1, 8);
    cases.back().sources.insert(cases.back().sources.end(), more.begin(), more.end());
  }
  cases.push_back(
      {"16 addresses in the phone's own network", test::loopback_addresses("127.0.0.", 2, 16), kMaxUnauthenticatedPerPrefix});
  test::StepWatch watch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawClient>> swarm;
    std::size_t next = 0;
    const auto renew = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& source = c.sources[next++ % c.sources.size()];
        const auto admitted = shared->peers.lock()->next_slot;
        swarm.push_back(std::make_unique<RawClient>(port, source));
        ASSERT_TRUE(swarm.back()->send_half_upgrade());
        ASSERT_TRUE(wait_until([&] { return shared->peers.lock()->next_slot == admitted + 1; }));
        clock->advance(1ms);
      }
    };
    renew(c.places);
    ASSERT_EQ(shared->peers.lock()->unauthenticated, c.places);
    EXPECT_TRUE(phone_says_hello_while(*shared, *clock, port, watch, [&] { renew(c.sources.size() / 2); }));

    swarm.clear();
    ASSERT_TRUE(wait_until([&] { return shared->peers.lock()->connections == 0; }));
    clock->advance(10s);  // the allowances for making room refill
  }
}

TEST_F(Connections, TheAllowanceForMakingRoomHoldsWhenEveryPlaceIsTaken) {
  // Every place for connections without hello is taken, each by a network far from its share: an
  // address makes room as often as its allowance lets it, then its newcomers are refused until
  // time gives the allowance back.
  shared->limits.max_unauthenticated = 4;
  base::log::ScopedCapture logs;
  std::size_t closed = 0;
  std::vector<ConnectionSlot> held;
  const auto admit = [&](const std::string& peer) { return admit_and_hold(shared, peer, held, [&closed] { ++closed; }); };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(admit(fmt::format("10.0.{}.1", i)));
  for (std::size_t i = 0; i < kMakeRoomBurst; ++i) EXPECT_TRUE(admit("10.9.0.1"));
  EXPECT_EQ(closed, kMakeRoomBurst);
  EXPECT_FALSE(admit("10.9.0.1"));
  EXPECT_EQ(closed, kMakeRoomBurst);
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::MakeRoomRate))).size(), 1u);
  clock->advance(kMakeRoomRefill);
  EXPECT_TRUE(admit("10.9.0.1"));
  EXPECT_EQ(closed, kMakeRoomBurst + 1);
}

TEST_F(Connections, AnAddressThatSpentItsAllowanceForMakingRoomIsNotForgotten) {
  // Forgetting the address would give it a fresh allowance.
  shared->limits.max_unauthenticated = 2;
  std::vector<ConnectionSlot> held;
  const auto admit = [&](const std::string& peer) { return admit_and_hold(shared, peer, held); };
  ASSERT_TRUE(admit("10.0.0.1") && admit("10.0.1.1"));
  for (std::size_t i = 0; i < kMakeRoomBurst; ++i) ASSERT_TRUE(admit("10.9.0.1"));
  held.clear();
  // More addresses than the records kept come and go; the records of those that hold nothing
  // are dropped.
  for (std::size_t i = 0; i <= kPeerRecordsKept + 1; ++i)
    ASSERT_TRUE(admit_connection(shared, fmt::format("10.{}.{}.1", 100 + i / 256, i % 256)));
  EXPECT_FALSE(shared->peers.lock()->peers.contains("10.100.0.1"));
  ASSERT_TRUE(admit("10.0.0.1") && admit("10.0.1.1"));
  EXPECT_FALSE(admit("10.9.0.1"));
}

TEST_F(Connections, AddressesThatSpentTheirAllowanceTogetherGetItBackSpreadOverTheSecond) {
  // Many addresses spend their allowance for making room at one moment; each gets a token back
  // at a moment of the second of its own, so a flood's addresses cannot come back together and
  // close a burst of connections every second.
  shared->limits.max_unauthenticated = 4;
  std::vector<ConnectionSlot> held;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(admit_and_hold(shared, fmt::format("10.0.{}.1", i), held));
  constexpr int kAddresses = 64;
  const auto address = [](int i) { return fmt::format("10.9.{}.1", i); };
  for (int i = 0; i < kAddresses; ++i)
    for (std::size_t k = 0; k < kMakeRoomBurst; ++k) ASSERT_TRUE(admit_and_hold(shared, address(i), held));
  std::vector<bool> back(kAddresses, false);
  int most_at_once = 0;
  int total = 0;
  for (auto t = 0ms; t < kMakeRoomRefill; t += 10ms) {
    clock->advance(10ms);
    int now_back = 0;
    for (int i = 0; i < kAddresses; ++i) {
      if (back[static_cast<std::size_t>(i)] || !admit_and_hold(shared, address(i), held)) continue;
      back[static_cast<std::size_t>(i)] = true;
      ++now_back;
    }
    most_at_once = std::max(most_at_once, now_back);
    total += now_back;
  }
  EXPECT_EQ(total, kAddresses);
  EXPECT_LE(most_at_once, kAddresses / 4);
}

TEST_F(Connections, ANetworkAtItsShareMakesRoomWithinItselfAndOthersComeInFreely) {
  shared->limits.max_unauthenticated_per_prefix = 3;
  shared->timings.handshake_timeout = 60s;  // only room-making closes them here
  base::log::ScopedCapture logs;
  auto held = [&](const std::string& prefix) { return shared->peers.lock()->prefixes[prefix].unauthenticated; };
  std::vector<std::unique_ptr<RawClient>> network;
  for (int i = 1; i <= 4; ++i) {
    network.push_back(std::make_unique<RawClient>(port, fmt::format("127.0.9.{}", i)));
    ASSERT_TRUE(network.back()->send_half_upgrade());
    ASSERT_TRUE(wait_until([&] { return shared->peers.lock()->next_slot == static_cast<std::uint64_t>(i); }));
  }
  // The fourth took the place of the oldest: the network holds its share, and no more.
  EXPECT_TRUE(network.front()->closed_by_server());
  EXPECT_EQ(held("127.0.9.0/24"), 3u);
  // A newcomer of another network takes nobody's place.
  RawClient other(port, "127.0.8.1");
  ASSERT_TRUE(other.send_half_upgrade());
  ASSERT_TRUE(wait_until([&] { return held("127.0.8.0/24") == 1; }));
  EXPECT_EQ(held("127.0.9.0/24"), 3u);
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::MadeRoom))).size(), 1u);
}

TEST_F(Connections, TheOldestConnectionWithoutHelloOfTheBusiestNetworkMakesRoom) {
  shared->limits.max_unauthenticated = 4;
  base::log::ScopedCapture logs;
  // Each has spoken once its server side answers, so all have come as far and only their
  // networks and ages decide.
  auto from = [&](const std::string& source) {
    auto p = std::make_unique<Phone>(port, "/", "127.0.0.1", std::vector<std::pair<std::string, std::string>>{}, source);
    EXPECT_EQ(p->who()["peer"], source);
    return p;
  };
  auto closed = [](Phone& p) {
    auto r = p.read(5s);
    return !r && r.error() != asio::error::timed_out;
  };
  // The oldest asks to pair: its request waits, so it is kept.
  auto asking = from("127.0.1.1");
  asking->send_json({{"op", "pair"}, {"device", "dev-w"}});
  EXPECT_EQ(asking->read_json()["type"], "pair_pending");
  EXPECT_EQ(asking->who()["peer"], "127.0.1.1");
  auto b1 = from("127.0.2.1");
  auto b2 = from("127.0.2.2");
  auto c = from("127.0.3.1");
  EXPECT_EQ(c->who()["peer"], "127.0.3.1");
  // At the limit a newcomer is let in: the network holding the most gives its oldest.
  auto n1 = from("127.0.4.1");
  EXPECT_TRUE(closed(*b1));
  // All hold one now: the oldest goes.
  auto n2 = from("127.0.5.1");
  EXPECT_TRUE(closed(*b2));
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::MadeRoom))).size(), 2u);
  // An authenticated connection no longer takes that room, nor gives it.
  c->send_json({{"op", "auth"}, {"device", "dev-c"}, {"name", "C"}});
  EXPECT_EQ(c->read_json()["ok"], "auth");
  EXPECT_EQ(c->who()["peer"], "127.0.3.1");
  auto n3 = from("127.0.6.1");
  EXPECT_EQ(n3->who()["peer"], "127.0.6.1");
  auto n4 = from("127.0.7.1");
  EXPECT_TRUE(closed(*n1));
  EXPECT_EQ(asking->who()["peer"], "127.0.1.1");
  EXPECT_EQ(c->who()["peer"], "127.0.3.1");
  EXPECT_EQ(n2->who()["peer"], "127.0.5.1");
}

TEST_F(Connections, ADevicesOldestConnectionsEndBeyondItsShare) {
  base::log::ScopedCapture logs;
  std::vector<std::unique_ptr<Phone>> phones;
  for (std::size_t i = 0; i <= kMaxConnectionsPerDevice; ++i) {
    phones.push_back(std::make_unique<Phone>(port));
    phones.back()->send_json({{"op", "auth"}, {"device", "dev-a"}, {"name", "Ana"}});
    EXPECT_EQ(phones.back()->read_json()["ok"], "auth");
  }
  Phone other(port);
  other.send_json({{"op", "auth"}, {"device", "dev-b"}, {"name", "Bo"}});
  other.read_json();
  // The oldest went, without a word; the desktop hears of it.
  auto r = phones.front()->read();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), asio::error::timed_out);
  auto e = next_event();
  ASSERT_TRUE(e && e->get_if<AgentEvent::ClientDisconnected>());
  for (std::size_t i = 1; i < phones.size(); ++i) EXPECT_EQ(phones[i]->who()["peer"], "127.0.0.1");
  EXPECT_EQ(other.who()["peer"], "127.0.0.1");
  EXPECT_EQ(shared->device_connections.lock()->at("dev-a").size(), kMaxConnectionsPerDevice);
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::DeviceConnections))).size(), 1u);
}

TEST_F(Connections, FramesBeforeHelloAreCountedEmptyOnesToo) {
  base::log::ScopedCapture logs;
  auto repeat = [](const std::string& frame, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += frame;
    return out;
  };
  const std::string empty_continuation = RawClient::frame_header(0, 0x00);
  const std::string one_byte_continuation = RawClient::frame_header(1, 0x00) + "x";
  const std::string empty_ping = RawClient::frame_header(0, 0x89);
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"empty continuation frames", RawClient::frame_header(1, 0x01) + "{" + repeat(empty_continuation, 100'000)},
           {"one-byte continuation frames", RawClient::frame_header(1, 0x01) + "{" + repeat(one_byte_continuation, 10'000)},
           {"empty pings", repeat(empty_ping, 10'000)},
           {"small messages", repeat(RawClient::frame_header(2) + "{}", 10'000)}}) {
    SCOPED_TRACE(c.name);
    RawClient raw(port);
    ASSERT_TRUE(raw.upgrade());
    (void)raw.write(c.bytes);  // the server may close before it has read them all
    EXPECT_TRUE(raw.closed_by_server());
  }
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::TooManyFrames))).size(), 1u);

  // A phone's few messages before its hello pass; after it, its frames are no longer counted.
  Phone p(port);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(p.who()["peer"], "127.0.0.1");
  p.send_json({{"op", "auth"}, {"device", "dev-a"}, {"name", "Ana"}});
  EXPECT_EQ(p.read_json()["ok"], "auth");
  for (int i = 0; i < 200; ++i) EXPECT_EQ(p.who()["peer"], "127.0.0.1");
}

TEST_F(Connections, LargeMessagesInFlightHaveABudgetPerDeviceAndInAll) {
  shared->limits.in_flight_per_device = 256 * 1024;
  shared->limits.in_flight_total = 384 * 1024;
  base::log::ScopedCapture logs;
  const std::string part(150 * 1024, 'x');
  auto in_flight = [&] { return shared->peers.lock()->in_flight; };
  // Each sends most of a 200 KiB message and holds the rest back.
  auto start_large = [&](RawClient& c) { return c.write(RawClient::frame_header(200 * 1024) + part); };

  RawClient a1(port), a2(port), b1(port), c1(port);
  ASSERT_TRUE(a1.authenticate("dev-a"));
  ASSERT_TRUE(a2.authenticate("dev-a"));
  ASSERT_TRUE(b1.authenticate("dev-b"));
  ASSERT_TRUE(c1.authenticate("dev-c"));
  ASSERT_TRUE(start_large(a1));
  ASSERT_TRUE(wait_until([&] { return in_flight() == part.size(); }));
  // The same device's second large message would take it beyond its budget.
  (void)start_large(a2);
  EXPECT_TRUE(a2.closed_by_server());
  // Another device's fits its own and the total; a third one's would go beyond the total.
  ASSERT_TRUE(start_large(b1));
  ASSERT_TRUE(wait_until([&] { return in_flight() == 2 * part.size(); }));
  (void)start_large(c1);
  EXPECT_TRUE(c1.closed_by_server());
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::InFlight))).size(), 1u);  // once per peer

  // Small messages never count: a phone is served while the budgets are taken.
  Phone d(port);
  d.send_json({{"op", "auth"}, {"device", "dev-d"}, {"name", "Di"}});
  d.read_json();
  const std::string small(kUnauthenticatedMessageMax, 'y');
  d.send(small);
  EXPECT_EQ(d.read_json()["echo"], small);
  // A message handled gives its bytes back.
  ASSERT_TRUE(a1.write(std::string(50 * 1024, 'x')));
  EXPECT_TRUE(wait_until([&] { return in_flight() == part.size(); }));
}

TEST_F(Connections, AFewNetworksCannotTakeThePairingQueue) {
  // Six addresses of one network ask three times each (an address that holds none takes the
  // place of another's); a phone from another network is queued.
  std::vector<std::unique_ptr<Phone>> asking;
  int queued = 0;
  for (const auto& source : test::loopback_addresses("127.0.20.", 1, 6)) {
    for (int i = 0; i < 3; ++i) {
      asking.push_back(std::make_unique<Phone>(port, "/", "127.0.0.1",
                                               std::vector<std::pair<std::string, std::string>>{}, source));
      asking.back()->send_json({{"op", "pair"}, {"device", fmt::format("{}-{}", source, i)}});
      auto reply = asking.back()->read_json();
      if (reply.value("type", "") == "pair_pending")
        ++queued;
      else
        EXPECT_EQ(reply, json::parse(R"({"rejected":"duplicate_request"})"));
    }
  }
  EXPECT_GE(queued, static_cast<int>(kMaxPendingPairsPerPrefix));
  const auto waiting_from_network = [&] {
    auto queue = shared->pairing_queue.lock();
    return std::ranges::count_if(*queue, [](const PendingPairing& e) { return peer_prefix(e.peer_key) == "127.0.20.0/24"; });
  };
  EXPECT_EQ(waiting_from_network(), static_cast<std::ptrdiff_t>(kMaxPendingPairsPerPrefix));
  Phone newcomer(port);
  newcomer.send_json({{"op", "pair"}, {"device", "new-phone"}});
  EXPECT_EQ(newcomer.read_json()["type"], "pair_pending");
}

TEST_F(Connections, AFewAddressesOfThePhonesOwnNetworkCannotKeepItFromPairing) {
  auto from = [&](const std::string& source) {
    return std::make_unique<Phone>(port, "/", "127.0.0.1", std::vector<std::pair<std::string, std::string>>{}, source);
  };
  // Two addresses of the phone's network hold all the requests the network may have waiting...
  std::vector<std::unique_ptr<Phone>> holding;
  for (const std::string source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 2; ++i) {
      holding.push_back(from(source));
      holding.back()->send_json({{"op", "pair"}, {"device", fmt::format("{}-{}", source, i)}});
      EXPECT_EQ(holding.back()->read_json()["type"], "pair_pending");
    }
  }
  // ...and a third asks and leaves, again and again, until it is refused.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 100);
    auto p = from("127.0.0.4");
    p->send_json({{"op", "pair"}, {"device", fmt::format("churn-{}", i)}});
    auto reply = p->read_json();
    p.reset();
    ASSERT_TRUE(wait_until([&] { return shared->connections.lock()->size() == holding.size(); }));
    if (reply.contains("rejected")) break;
  }
  // The phone asks from its own address, and waits in the queue.
  Phone phone(port);
  phone.send_json({{"op", "pair"}, {"device", "the-phone"}});
  EXPECT_EQ(phone.read_json()["type"], "pair_pending");
}

TEST_F(Connections, FewNewHeadsOfThePairingQueueBringTheWindowForwardWhoeverAsks) {
  // Each peer asks once and leaves, so that each request becomes the head and would bring the
  // settings window to the front: from many networks, and over Bluetooth, where each connection
  // is a peer of its own.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Phone>(int)> connect;
  };
  const std::vector<Case> cases{
      {"many networks",
       [&](int i) {
         return std::make_unique<Phone>(port, "/", "127.0.0.1", std::vector<std::pair<std::string, std::string>>{},
                                        fmt::format("127.1.{}.1", i));
       }},
      {"Bluetooth", [&](int) { return std::make_unique<Phone>(port, "/bluetooth", "127.0.0.1", bridge()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 20; ++i) {
      auto p = c.connect(i);
      p->send_json({{"op", "pair"}, {"device", fmt::format("{}-{}", c.name, i)}});
      EXPECT_EQ(p->read_json()["type"], "pair_pending");
      p.reset();
      ASSERT_TRUE(wait_until([&] { return shared->connections.lock()->empty(); }));
    }
    std::size_t raised = 0;
    for (auto e = events.try_recv(); e; e = events.try_recv()) raised += e->get_if<AgentEvent::PairRequested>() ? 1 : 0;
    EXPECT_EQ(raised, kWindowRaiseBurst);

    // One more is queued and shown in the window when it is open, and comes forward once time
    // has given the allowance back, with its decision time from then.
    auto p = c.connect(20);
    p->send_json({{"op", "pair"}, {"device", c.name + "-last"}});
    auto queued = p->read_json();
    EXPECT_EQ(queued["queue_position"], 0);
    auto view = pending_pairing_view(*shared);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->request_id, queued["request_id"]);
    EXPECT_FALSE(events.try_recv());
    clock->advance(kWindowRaiseRefill);
    auto e = next_event();
    ASSERT_TRUE(e && e->get_if<AgentEvent::PairRequested>());
    EXPECT_EQ(e->get_if<AgentEvent::PairRequested>()->request_id, queued["request_id"]);
    auto forward = p->read_json();
    EXPECT_EQ(forward["queue_position"], 0);
    EXPECT_EQ(forward["expires_at"].get<std::uint64_t>(), clock->unix_ms() + 120'000);
    p.reset();
    ASSERT_TRUE(wait_until([&] { return shared->connections.lock()->empty(); }));
    clock->advance(kWindowRaiseRefill * kWindowRaiseBurst);
  }
}

namespace {

// The child's part: exits 0 when a new phone is still served.
[[noreturn]] void run_huge_frame_headers_under_a_memory_limit() {
  ::alarm(120);  // a server that stopped answering fails the test instead of hanging it
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t headroom = 768ull << 20;
  const rlimit limit{pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);

  base::Runtime rt(2, 2);
  auto shared = std::make_shared<AgentShared>();
  shared->executor = rt.executor();
  shared->blocking_pool = &rt.blocking_pool();
  shared->hooks.handle_message = test_handler;
  shared->limits.max_unauthenticated_per_peer = 32;  // all 16 peers come from one address
  auto server = bind_listener(shared, 0);
  if (!server) std::_Exit(4);
  const auto port = server->local_addr.port();
  std::vector<std::unique_ptr<RawClient>> peers;
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<RawClient>(port);
    if (!c->upgrade()) std::_Exit(5);
    if (i % 2 == 1) {  // half of them authenticated, where 64 MiB messages are allowed
      if (!c->send_text(R"({"op":"auth","device":"d","name":"N"})")) std::_Exit(6);
      char buf[256];
      if (::recv(c->fd, buf, sizeof buf, 0) <= 0) std::_Exit(7);
    }
    if (!c->write(RawClient::frame_header(kAuthenticatedMessageMax - 16) + "x")) std::_Exit(8);
    peers.push_back(std::move(c));
  }
  Phone phone(port);
  if (phone.who()["peer"] != "127.0.0.1") std::_Exit(9);
  std::_Exit(0);
}

}  // namespace

// In a child process whose address space is limited: peers that announce huge frames, before
// and after authenticating, make the agent reserve nothing for them, and a new phone still
// connects afterwards.
TEST(ConnectionsUnderMemoryLimit, HugeFrameHeadersReserveNothingAndNewPhonesStillConnect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_huge_frame_headers_under_a_memory_limit(), ::testing::ExitedWithCode(0), "");
}
