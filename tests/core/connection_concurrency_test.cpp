// link: pordavix_core_server
// Connections under load from several threads at once: phones on their own threads, pushes
// broadcast and signals sent from others, and the desktop ending the phones' connections.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "base/runtime.hpp"
#include "core/agent.hpp"
#include "core/server/pairing.hpp"
#include "core/support/ws_phone.hpp"
#include "support/wait.hpp"

using namespace pordavix;
using namespace pordavix::core;
using pordavix::test::Phone;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// "auth" makes the connection authenticated as the given device; anything else is echoed.
boost::asio::awaitable<void> auth_handler(std::shared_ptr<AgentShared> shared, ConnectionState& state,
                                          ConnectionWriter& writer, std::string text) {
  json in = json::parse(text, nullptr, false);
  std::string reply = text;
  if (in.is_object() && in.value("op", "") == "auth") {
    state.authenticated = true;
    state.device_id = in["device"].get<std::string>();
    state.device_name = in["device"].get<std::string>();
    register_session(*shared, state.connection_id, *state.device_id);
    reply = R"({"ok":"auth"})";
  }
  auto writing = writer.write_text(std::move(reply));
  (void)co_await std::move(writing);
}

// The agent's shared state for these tests on `rt`: defaults, the configuration in a folder of the
// test's own (removed at the end), and the test handler; the caller keeps the events' receiver.
struct TestAgent {
  std::shared_ptr<AgentShared> shared = std::make_shared<AgentShared>();
  std::filesystem::path dir;
  base::Receiver<AgentEvent> events;

  TestAgent(base::Runtime& rt, const std::string& name, base::Receiver<AgentEvent> receiver,
            base::Sender<AgentEvent> sender)
      : dir(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))),
        events(std::move(receiver)) {
    shared->executor = rt.executor();
    shared->blocking_pool = &rt.blocking_pool();
    shared->config_path = dir / "config.json";
    *shared->config.lock() = Config::defaults();
    shared->agent_events = std::move(sender);
    shared->hooks.handle_message = auth_handler;
  }
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;
  ~TestAgent() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TestAgent make_test_agent(base::Runtime& rt, const std::string& name) {
  auto [tx, rx] = base::unbounded_channel<AgentEvent>();
  return TestAgent(rt, name, std::move(rx), std::move(tx));
}

}  // namespace

TEST(ConnectionConcurrency, PushesSignalsAndRemovalsFromManyThreads) {
  base::Runtime rt(3, 2);
  auto agent = make_test_agent(rt, "pdx-conn-cc-");
  auto& shared = agent.shared;
  auto& event_rx = agent.events;
  shared->timings.tick = 5ms;
  auto server = bind_listener(shared, 0);
  ASSERT_TRUE(server);
  const auto port = server->local_addr.port();

  constexpr int kPhones = 6;
  constexpr int kPushes = 40;
  std::latch authenticated(kPhones);
  std::atomic<int> closed{0};
  std::vector<std::thread> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.emplace_back([&, i] {
      Phone p(port);
      p.send_json({{"op", "auth"}, {"device", "dev-" + std::to_string(i)}});
      EXPECT_EQ(p.read_json()["ok"], "auth");
      authenticated.count_down();
      // Pushes arrive in order (a lagging phone may skip some); pongs from signals in between.
      std::int64_t last_revision = -1;
      for (;;) {
        auto r = p.read(20s);
        if (!r) {
          EXPECT_NE(r.error(), boost::asio::error::timed_out);
          ++closed;
          return;
        }
        auto m = json::parse(*r);
        if (m["type"] == "media_reset") {
          EXPECT_GT(m["media_revision"].get<std::int64_t>(), last_revision);
          last_revision = m["media_revision"];
        }
      }
    });
  }

  authenticated.wait();
  std::thread pusher([&] {
    for (int n = 0; n < kPushes; ++n) shared->pushes.send(ServerMessage::MediaReset{"s", static_cast<std::uint64_t>(n)});
  });
  std::thread signaller([&] {
    for (int n = 0; n < kPushes; ++n)
      for (std::uint64_t id = 1; id <= kPhones; ++id) notify_connection(*shared, id, ConnectionSignal::Send{ServerMessage::Pong{}});
  });
  pusher.join();
  signaller.join();
  std::thread remover([&] {
    for (int i = 0; i < kPhones; ++i) EXPECT_TRUE(remove_paired_device(*shared, "dev-" + std::to_string(i)));
  });
  remover.join();
  for (auto& t : phones) t.join();
  EXPECT_EQ(closed.load(), kPhones);

  int disconnected = 0;
  while (disconnected < kPhones) {
    auto e = event_rx.recv_for(20s);
    ASSERT_TRUE(e);
    if (e->get_if<AgentEvent::ClientDisconnected>()) ++disconnected;
  }
  EXPECT_TRUE(shared->device_connections.lock()->empty());
  server->shutdown.send(true);
}

TEST(ConnectionConcurrency, RoomIsMadeAndDevicesAreCappedWhilePhonesComeAndGo) {
  // Phones on many threads connect, some say hello as one of a few devices, and leave, while
  // newcomers close the oldest connections without hello and devices end their oldest
  // connections. Afterwards every count is back to nothing.
  base::Runtime rt(3, 2);
  auto agent = make_test_agent(rt, "pdx-conn-room-");
  auto& shared = agent.shared;
  shared->limits.max_unauthenticated = 4;
  shared->limits.max_connections_per_device = 2;
  auto server = bind_listener(shared, 0);
  ASSERT_TRUE(server);
  const auto port = server->local_addr.port();

  std::vector<std::thread> phones;
  for (int i = 0; i < 8; ++i) {
    phones.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        try {
          Phone p(port, "/", "127.0.0.1", {}, "127.0." + std::to_string(i % 3) + "." + std::to_string(1 + i));
          if (n % 2 == 0) {
            p.send_json({{"op", "auth"}, {"device", "dev-" + std::to_string(i % 3)}});
            (void)p.read(5s);
          }
        } catch (const std::exception&) {
          // Closed to make room before its handshake ended.
        }
      }
    });
  }
  for (auto& t : phones) t.join();
  auto settled = [&] {
    auto table = shared->peers.lock();
    return table->connections == 0 && table->unauthenticated == 0 && table->slots.empty();
  };
  EXPECT_TRUE(pordavix::test::wait_until(settled));
  EXPECT_TRUE(shared->device_connections.lock()->empty());
  EXPECT_TRUE(shared->connections.lock()->empty());
  server->shutdown.send(true);
}
