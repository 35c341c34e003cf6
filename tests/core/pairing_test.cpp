// link: pordavix_core_server
// The pairing queue with a fake clock: places and windows, decisions, expiry, duplicates,
// approval into the configuration, and device removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/server/pairing.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

using namespace pordavix;
using namespace pordavix::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using pordavix::core::testing::RecordingWriter;

namespace {

constexpr std::uint64_t kT0 = 1'700'000'000'000ULL;

struct Phone {
  std::uint64_t id = 0;
  base::Receiver<ConnectionSignal> rx;
  ConnectionState state;
};

boost::asio::awaitable<void> record_snapshot(std::shared_ptr<AgentShared>, bool is_bluetooth, ConnectionWriter& w) {
  std::string text = is_bluetooth ? "snapshot:bluetooth" : "snapshot";
  auto writing = w.write_text(std::move(text));
  (void)co_await std::move(writing);
}

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = std::make_shared<AgentShared>();
    shared->clock = clock;
    shared->blocking_pool = &rt.blocking_pool();
    shared->config_path = dir_ / "config.json";
    *shared->config.lock() = Config::defaults();
    auto [tx, rx] = base::unbounded_channel<AgentEvent>();
    shared->agent_events = tx;
    events = std::move(rx);
    shared->hooks.send_snapshot = record_snapshot;
    shared->hooks.mobile_connected = [this](AgentShared&, const ConnectionState& c, bool new_pairing) {
      telemetry.emplace_back(*c.device_id, new_pairing);
    };
  }

  // Each phone from a network of its own unless told otherwise, so that only the tests of the
  // limits on a peer and its network meet them.
  Phone connect(std::string peer = "", bool bluetooth = false) {
    Phone p;
    p.id = shared->next_connection_id.fetch_add(1);
    if (peer.empty()) peer = "192.168." + std::to_string(p.id) + ".20";
    auto [tx, rx] = base::unbounded_channel<ConnectionSignal>();
    shared->connections.lock()->emplace(p.id, tx);
    p.rx = std::move(rx);
    p.state.connection_id = p.id;
    p.state.peer_key = bluetooth ? "bluetooth:" + std::to_string(p.id) : peer;
    p.state.peer_label = bluetooth ? "Bluetooth" : std::move(peer);
    p.state.is_bluetooth = bluetooth;
    return p;
  }

  // The messages queued for a phone since the last look.
  static std::vector<ServerMessage> sent(Phone& p) {
    std::vector<ServerMessage> out;
    for (;;) {
      auto s = p.rx.try_recv();
      if (!s) break;
      if (auto* m = s->get_if<ConnectionSignal::Send>()) out.push_back(m->message);
    }
    return out;
  }

  std::vector<AgentEvent> take_events() {
    std::vector<AgentEvent> out;
    for (;;) {
      auto e = events.try_recv();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }

  void ask(Phone& p, std::string device_id, std::string name = "Phone",
           std::optional<ClientPlatform> platform = ClientPlatform::Android) {
    ASSERT_FALSE(enqueue_pairing_request(*shared, p.state, std::move(device_id), std::move(name), platform));
  }

  std::string request_id_of(Phone& p) {
    auto q = shared->pairing_queue.lock();
    for (auto& e : *q)
      if (e.connection_id == p.id) return e.request_id;
    return {};
  }

  void approve(PendingPairing entry, bool automatic, Phone& p, RecordingWriter& w) {
    auto r = base::block_on(rt.executor(), approve_pairing(std::move(entry), automatic, shared, p.state, w));
    ASSERT_TRUE(r);
  }

  PendingPairing entry_for(Phone& p, std::string device_id, std::string name,
                           std::optional<ClientPlatform> platform) {
    PendingPairing e;
    e.request_id = "req";
    e.device_id = std::move(device_id);
    e.device_name = std::move(name);
    e.peer_ip = p.state.peer_label;
    e.connection_id = p.id;
    e.is_bluetooth = p.state.is_bluetooth;
    e.platform = platform;
    return e;
  }

  base::Runtime rt{1, 1};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kT0);
  std::shared_ptr<AgentShared> shared;
  base::Receiver<AgentEvent> events;
  std::vector<std::pair<std::string, bool>> telemetry;
  pordavix::test::TempDir temp_dir_{"pdx-pairing"};
  fs::path dir_ = temp_dir_.path();
};

ServerMessage pending(std::string id, std::uint64_t expires_at, std::uint64_t pos) {
  return ServerMessage::PairPending{std::move(id), expires_at, pos};
}
ServerMessage rejected(std::string reason) { return ServerMessage::PairRejected{std::move(reason)}; }

}  // namespace

TEST_F(Pairing, ThreeRequestsGetTheirPlacesAndWindows) {
  Phone a = connect("10.0.0.1"), b = connect("10.0.0.2"), c = connect();
  ask(a, "dev-a", "Ana");
  clock->advance(1s);
  ask(b, "dev-b", "Bo");
  clock->advance(1s);
  ask(c, "dev-c", "Cy");

  EXPECT_EQ(sent(a), std::vector{pending(request_id_of(a), kT0 + 120'000, 0)});
  EXPECT_EQ(sent(b), std::vector{pending(request_id_of(b), kT0 + 1'000 + 300'000, 1)});
  EXPECT_EQ(sent(c), std::vector{pending(request_id_of(c), kT0 + 2'000 + 300'000, 2)});
  EXPECT_EQ(take_events(), (std::vector<AgentEvent>{AgentEvent::PairRequested{request_id_of(a), "Ana", "10.0.0.1"}}));

  auto view = pending_pairing_view(*shared);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, (PendingPairingView{request_id_of(a), "Ana", "10.0.0.1", kT0 + 120'000, 2}));
  EXPECT_EQ(pending_pairing_view_json(view),
            R"({"request_id":")" + view->request_id +
                R"(","device_name":"Ana","peer_ip":"10.0.0.1","expires_at":1700000120000,"waiting_count":2})");
  EXPECT_EQ(pending_pairing_view_json(std::nullopt), "null");
}

TEST_F(Pairing, DenyingTheHeadMovesTheOthersUp) {
  Phone a = connect(), b = connect("10.0.0.2"), c = connect();
  ask(a, "dev-a");
  ask(b, "dev-b", "Bo");
  clock->advance(1s);
  ask(c, "dev-c");
  const auto c_expires = kT0 + 1'000 + 300'000;
  const std::string rid_a = request_id_of(a), rid_b = request_id_of(b);
  sent(a), sent(b), sent(c), take_events();

  ASSERT_TRUE(decide_pairing_request(*shared, rid_a, false));
  // Deciding twice on the same head fails.
  EXPECT_EQ(decide_pairing_request(*shared, rid_a, true).error(), kRequestEndedText);
  auto sig = a.rx.try_recv();
  ASSERT_TRUE(sig);
  auto* d = sig->get_if<ConnectionSignal::PairingDecision>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->request_id, rid_a);
  EXPECT_FALSE(d->approved);

  // Another connection cannot take a head that is not its own; the right one can, once.
  clock->advance(10s);
  EXPECT_FALSE(take_decided_request(*shared, b.id, rid_a));
  EXPECT_FALSE(take_decided_request(*shared, a.id, "other-id"));
  auto taken = take_decided_request(*shared, a.id, rid_a);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(take_decided_request(*shared, a.id, rid_a));

  EXPECT_EQ(sent(b), std::vector{pending(rid_b, kT0 + 11'000 + 120'000, 0)});
  EXPECT_EQ(sent(c), std::vector{pending(request_id_of(c), c_expires, 1)});
  EXPECT_EQ(take_events(), (std::vector<AgentEvent>{AgentEvent::PairRequested{rid_b, "Bo", "10.0.0.2"}}));
  EXPECT_EQ(decide_pairing_request(*shared, rid_a, true).error(), kRequestEndedText);
}

TEST_F(Pairing, ExpiryEndsTheHeadAsExpiredAndWaitersAsQueueExpired) {
  Phone a = connect(), b = connect(), c = connect(), d = connect();
  for (auto* p : {&a, &b, &c, &d}) ask(*p, "dev-" + std::to_string(p->id));
  sent(a), sent(b), sent(c), sent(d), take_events();

  // The head's 120 s pass: it ends as "expired", the next one becomes head with its own window.
  clock->advance(120s);
  EXPECT_FALSE(pending_pairing_view(*shared)->request_id.empty());
  EXPECT_EQ(sent(a), std::vector{rejected("expired")});
  EXPECT_EQ(sent(b), std::vector{pending(request_id_of(b), kT0 + 240'000, 0)});
  EXPECT_EQ(sent(c), std::vector{pending(request_id_of(c), kT0 + 300'000, 1)});

  EXPECT_EQ(sent(d), std::vector{pending(request_id_of(d), kT0 + 300'000, 2)});

  clock->advance(120s);
  (void)pending_pairing_view(*shared);
  EXPECT_EQ(sent(b), std::vector{rejected("expired")});
  EXPECT_EQ(sent(c), std::vector{pending(request_id_of(c), kT0 + 360'000, 0)});
  EXPECT_EQ(sent(d), std::vector{pending(request_id_of(d), kT0 + 300'000, 1)});

  // At 300 s a request still waiting behind the head ends as "queue_expired"; the head stays.
  clock->advance(60s);
  auto view = pending_pairing_view(*shared);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->request_id, request_id_of(c));
  EXPECT_EQ(view->waiting_count, 0u);
  EXPECT_EQ(sent(d), std::vector{rejected("queue_expired")});
  EXPECT_TRUE(sent(c).empty());
}

TEST_F(Pairing, AllExpiredAtOnce) {
  Phone a = connect(), b = connect(), c = connect();
  for (auto* p : {&a, &b, &c}) ask(*p, "dev-" + std::to_string(p->id));
  sent(a), sent(b), sent(c);
  clock->advance(301s);
  EXPECT_FALSE(pending_pairing_view(*shared));
  EXPECT_EQ(sent(a), std::vector{rejected("expired")});
  EXPECT_EQ(sent(b), std::vector{rejected("queue_expired")});
  EXPECT_EQ(sent(c), std::vector{rejected("queue_expired")});
}

TEST_F(Pairing, DuplicatesAreRefusedOrToldTheirPlaceAgain) {
  Phone a = connect(), b = connect();
  ask(a, "dev-a");
  ask(b, "dev-b");
  auto first = sent(b);
  clock->advance(5s);
  // The same connection repeats its request: the same place and expiry again.
  ask(b, "dev-b");
  EXPECT_EQ(sent(b), first);
  // Another connection for a queued device, or a waiting connection for another device.
  Phone c = connect();
  EXPECT_EQ(enqueue_pairing_request(*shared, c.state, "dev-a", "X", std::nullopt), "duplicate_request");
  EXPECT_EQ(enqueue_pairing_request(*shared, b.state, "dev-z", "X", std::nullopt), "duplicate_request");
  EXPECT_EQ(shared->pairing_queue.lock()->size(), 2u);
  EXPECT_TRUE(sent(c).empty());
}

TEST_F(Pairing, DecisionForAPhoneThatLeft) {
  Phone a = connect();
  ask(a, "dev-a");
  const auto rid = request_id_of(a);
  // The connection's receiver is gone though it is still listed.
  a.rx = base::Receiver<ConnectionSignal>();
  EXPECT_EQ(decide_pairing_request(*shared, rid, true).error(), kPhoneDisconnectedText);
  // Its entry is gone from the table as well.
  shared->connections.lock()->erase(a.id);
  EXPECT_EQ(decide_pairing_request(*shared, rid, true).error(), kPhoneDisconnectedText);
  // Once the connection's clean-up removed its request, the request has ended.
  remove_pending_for_connection(*shared, a.id);
  EXPECT_EQ(decide_pairing_request(*shared, rid, true).error(), kRequestEndedText);
}

TEST_F(Pairing, RemovingAConnectionsRequestsMovesTheRestUp) {
  Phone a = connect(), b = connect("10.0.0.2"), c = connect();
  ask(a, "dev-a");
  ask(b, "dev-b", "Bo");
  ask(c, "dev-c");
  sent(a), sent(b), sent(c), take_events();
  clock->advance(2s);
  remove_pending_for_connection(*shared, a.id);
  EXPECT_TRUE(sent(a).empty());
  EXPECT_EQ(sent(b), std::vector{pending(request_id_of(b), kT0 + 2'000 + 120'000, 0)});
  EXPECT_EQ(sent(c), std::vector{pending(request_id_of(c), kT0 + 300'000, 1)});
  EXPECT_EQ(take_events().size(), 1u);
}

TEST_F(Pairing, ApprovalStoresOnlyTheTokensHash) {
  Phone a = connect();
  RecordingWriter w;
  approve(entry_for(a, "dev-a", "Ana", ClientPlatform::Ios), false, a, w);

  ASSERT_EQ(w.texts().size(), 2u);
  auto ok = json::parse(w.texts()[0]);
  EXPECT_EQ(ok["type"], "pair_ok");
  const std::string token = ok["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(w.texts()[1], "snapshot");

  auto cfg = *shared->config.lock();
  ASSERT_EQ(cfg.paired_devices.size(), 1u);
  EXPECT_EQ(cfg.paired_devices[0].token_hash, base::sha256_hex(token));
  EXPECT_EQ(cfg.paired_devices[0].paired_at, kT0);
  EXPECT_EQ(cfg.paired_devices[0].last_seen, kT0);
  EXPECT_EQ(cfg.paired_devices[0].platform, ClientPlatform::Ios);
  EXPECT_TRUE(cfg.bluetooth_approved_devices.empty());
  const auto file = Config::load(shared->config_path);
  EXPECT_EQ(file.paired_devices, cfg.paired_devices);
  std::ifstream in(shared->config_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(token), std::string::npos);

  EXPECT_TRUE(a.state.authenticated);
  EXPECT_EQ(a.state.device_id, "dev-a");
  EXPECT_EQ(a.state.device_name, "Ana");
  EXPECT_EQ(shared->device_connections.lock()->at("dev-a"), std::set<std::uint64_t>{a.id});
  EXPECT_EQ(take_events(), (std::vector<AgentEvent>{AgentEvent::PairCompleted{"Ana", ClientPlatform::Ios}}));
  EXPECT_EQ(telemetry, (std::vector<std::pair<std::string, bool>>{{"dev-a", true}}));
}

TEST_F(Pairing, ReapprovalKeepsPairedAtAndPlatform) {
  {
    auto cfg = shared->config.lock();
    cfg->paired_devices = {{"dev-a", "Old", "h0", 42, 43, ClientPlatform::Ios}, {"dev-b", "B", "hb", 1, {}, {}}};
    cfg->bluetooth_approved_devices = {"dev-a"};
  }
  Phone a = connect("", true);
  RecordingWriter w;
  clock->advance(1s);
  approve(entry_for(a, "dev-a", "New", std::nullopt), true, a, w);
  auto cfg = *shared->config.lock();
  ASSERT_EQ(cfg.paired_devices.size(), 2u);
  EXPECT_EQ(cfg.paired_devices[0].device_id, "dev-b");
  const auto& d = cfg.paired_devices[1];
  EXPECT_EQ(d.name, "New");
  EXPECT_EQ(d.paired_at, 42u);
  EXPECT_EQ(d.last_seen, kT0 + 1'000);
  EXPECT_EQ(d.platform, ClientPlatform::Ios);
  EXPECT_NE(d.token_hash, "h0");
  EXPECT_EQ(cfg.bluetooth_approved_devices, std::vector<std::string>{"dev-a"});
  EXPECT_EQ(w.texts().back(), "snapshot:bluetooth");
  EXPECT_EQ(take_events(), (std::vector<AgentEvent>{AgentEvent::PairAutoApproved{"New", std::nullopt}}));
  EXPECT_EQ(telemetry.back().second, false);

  // A second approval over Bluetooth does not list the device twice.
  approve(entry_for(a, "dev-a", "New", std::nullopt), false, a, w);
  EXPECT_EQ(shared->config.lock()->bluetooth_approved_devices.size(), 1u);
}

TEST_F(Pairing, AutomaticReapprovalOfADeviceRemovedMeanwhileAsksTheUser) {
  // The request was checked while the device was paired; the desktop removed it before the
  // approval stored anything. It must not come back without the user.
  Phone a = connect("", true);
  RecordingWriter w;
  approve(entry_for(a, "dev-a", "Ana", std::nullopt), true, a, w);
  EXPECT_TRUE(shared->config.lock()->paired_devices.empty());
  EXPECT_FALSE(a.state.authenticated);
  EXPECT_TRUE(w.texts().empty());
  ASSERT_EQ(shared->pairing_queue.lock()->size(), 1u);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].get_if<AgentEvent::PairRequested>());
}

TEST_F(Pairing, AFailedSaveRejectsAndChangesNothing) {
  std::ofstream(dir_ / "blocker") << "x";
  shared->config_path = dir_ / "blocker" / "config.json";
  const Config before = *shared->config.lock();
  Phone a = connect();
  RecordingWriter w;
  approve(entry_for(a, "dev-a", "Ana", std::nullopt), false, a, w);
  ASSERT_EQ(w.texts().size(), 1u);
  EXPECT_EQ(w.texts()[0], R"({"type":"pair_rejected","reason":"save_failed"})");
  EXPECT_EQ(*shared->config.lock(), before);
  EXPECT_FALSE(a.state.authenticated);
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(shared->device_connections.lock()->empty());
}

TEST_F(Pairing, RemovingADeviceEndsItsConnectionsAndReportsAFailedSave) {
  {
    auto cfg = shared->config.lock();
    cfg->paired_devices = {{"dev-a", "A", "ha", 1, {}, {}}, {"dev-b", "B", "hb", 2, {}, {}}};
    cfg->bluetooth_approved_devices = {"dev-a", "dev-b"};
  }
  Phone a1 = connect(), a2 = connect(), b = connect();
  register_session(*shared, a1.id, "dev-a");
  register_session(*shared, a2.id, "dev-a");
  register_session(*shared, b.id, "dev-b");

  ASSERT_TRUE(remove_paired_device(*shared, "dev-a"));
  for (auto* p : {&a1, &a2}) {
    auto s = p->rx.try_recv();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->get_if<ConnectionSignal::Disconnect>());
  }
  EXPECT_FALSE(b.rx.try_recv());
  EXPECT_EQ(Config::load(shared->config_path).paired_devices.size(), 1u);
  EXPECT_EQ(shared->config.lock()->bluetooth_approved_devices, std::vector<std::string>{"dev-b"});
  EXPECT_FALSE(shared->device_connections.lock()->contains("dev-a"));

  // When the file cannot be written, the removal still holds in memory and the error is told.
  std::ofstream(dir_ / "blocker") << "x";
  shared->config_path = dir_ / "blocker" / "config.json";
  auto r = remove_paired_device(*shared, "dev-b");
  EXPECT_FALSE(r);
  EXPECT_TRUE(shared->config.lock()->paired_devices.empty());
  EXPECT_TRUE(b.rx.try_recv()->get_if<ConnectionSignal::Disconnect>());
}

TEST(AgentEventJson, EveryVariantInItsOwnForm) {
  EXPECT_EQ(agent_event_json(AgentEvent::PairRequested{"r", "N", "1.2.3.4"}),
            R"({"type":"pair_requested","request_id":"r","device_name":"N","peer_ip":"1.2.3.4"})");
  EXPECT_EQ(agent_event_json(AgentEvent::PairCompleted{"N", ClientPlatform::Android}),
            R"({"type":"pair_completed","device_name":"N","platform":"android"})");
  EXPECT_EQ(agent_event_json(AgentEvent::PairAutoApproved{"N", ClientPlatform::Ios}),
            R"({"type":"pair_auto_approved","device_name":"N","platform":"ios"})");
  EXPECT_EQ(agent_event_json(AgentEvent::ClientConnected{"N", std::nullopt}),
            R"({"type":"client_connected","device_name":"N","platform":null})");
  EXPECT_EQ(agent_event_json(AgentEvent::ClientDisconnected{"N\"x"}),
            R"({"type":"client_disconnected","device_name":"N\"x"})");
}

TEST_F(Pairing, RequestsAreLimitedPerPeerAndAFullNetworkOrQueueRefusesOnlyPeersThatHoldSome) {
  shared->limits.max_pending_pairs_per_peer = 2;
  shared->limits.max_pending_pairs_per_prefix = 3;
  shared->limits.max_pairing_queue = 5;
  base::log::ScopedCapture logs;
  const std::optional<std::string> refused("duplicate_request");
  // Two waiting from one address; a third from it is answered as a duplicate.
  Phone a1 = connect("10.0.0.9"), a2 = connect("10.0.0.9"), a3 = connect("10.0.0.9");
  ask(a1, "d1");
  ask(a2, "d2");
  EXPECT_EQ(enqueue_pairing_request(*shared, a3.state, "d3", "P", std::nullopt), refused);
  EXPECT_FALSE(a3.state.pairing_pending);
  // Another address of that network fills its share; one more from that address is refused.
  Phone n1 = connect("10.0.0.10"), n2 = connect("10.0.0.10");
  ask(n1, "d4");
  EXPECT_EQ(enqueue_pairing_request(*shared, n2.state, "d5", "P", std::nullopt), refused);
  // Other networks fill the queue to its length; one more from a network that holds a request
  // is refused.
  Phone b = connect("10.0.1.1"), c = connect("10.0.2.1"), c2 = connect("10.0.2.1");
  ask(b, "d6");
  ask(c, "d7");
  EXPECT_EQ(enqueue_pairing_request(*shared, c2.state, "d8", "P", std::nullopt), refused);
  EXPECT_EQ(shared->pairing_queue.lock()->size(), 5u);
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::PendingPairs))).size(), 1u);
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::PendingPairsInPrefix))).size(), 1u);
  EXPECT_EQ(logs->with_message(std::string(refusal_message(Refusal::PairingQueueFull))).size(), 1u);
  // A request that leaves makes room again.
  remove_pending_for_connection(*shared, a2.id);
  ask(a3, "d3");
  EXPECT_TRUE(a3.state.pairing_pending);
}

TEST_F(Pairing, AFullNetworkOrQueueMakesRoomForAPeerThatHoldsNone) {
  // The requests that wait, and the newcomer's address: the busiest network's busiest address
  // gives its oldest request that nobody is deciding, which ends as one that waited too long.
  struct Case {
    std::string name;
    std::vector<std::string> waiting;  // the head first
    std::string newcomer;
    std::size_t gives_way;  // index into `waiting`
  };
  const std::vector<Case> cases{
      {"two addresses of the phone's network hold its share",
       {"10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"}, "10.0.0.7", 1},
      {"an address of the phone's network and another network",
       {"10.0.0.2", "10.0.9.1", "10.0.0.3", "10.0.0.2", "10.0.0.2"}, "10.0.0.7", 3},
      {"fifteen other networks fill the queue",
       {"10.1.0.1", "10.1.1.1", "10.1.2.1", "10.1.3.1", "10.1.4.1", "10.1.5.1", "10.1.6.1", "10.1.7.1",
        "10.1.8.1", "10.1.9.1", "10.1.10.1", "10.1.11.1", "10.1.12.1", "10.1.13.1", "10.1.14.1", "10.1.14.2"},
       "10.0.0.7", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<Phone> waiting;
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      waiting.push_back(connect(c.waiting[i]));
      ask(waiting.back(), fmt::format("w{}", i));
    }
    for (auto& w : waiting) (void)sent(w);
    Phone phone = connect(c.newcomer);
    ask(phone, "the-phone");
    EXPECT_TRUE(phone.state.pairing_pending);
    EXPECT_EQ(sent(waiting[c.gives_way]), std::vector<ServerMessage>{rejected("queue_expired")});
    auto queue = shared->pairing_queue.lock();
    EXPECT_EQ(queue->size(), c.waiting.size());
    EXPECT_EQ(queue->back().device_id, "the-phone");
    EXPECT_EQ(queue->front().device_id, "w0");
    EXPECT_TRUE(std::ranges::none_of(*queue, [&](const PendingPairing& e) {
      return e.device_id == fmt::format("w{}", c.gives_way);
    }));
  }
}

TEST_F(Pairing, ARequestTheUserDecidedNeverGivesWay) {
  // The user decided the head, whose address holds the most of the full network's requests; its
  // connection has yet to take the decision. A phone that holds none asks: the address's next
  // request gives way, and the decided one is still there for its connection.
  Phone a1 = connect("10.0.0.2"), a2 = connect("10.0.0.2"), b = connect("10.0.0.3"), c = connect("10.0.0.4");
  ask(a1, "w0");
  ask(a2, "w1");
  ask(b, "w2");
  ask(c, "w3");
  const std::string decided = request_id_of(a1);
  ASSERT_TRUE(decide_pairing_request(*shared, decided, true));
  (void)sent(a2);
  Phone phone = connect("10.0.0.7");
  ask(phone, "the-phone");
  EXPECT_EQ(sent(a2), std::vector<ServerMessage>{rejected("queue_expired")});
  auto taken = take_decided_request(*shared, a1.id, decided);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->device_id, "w0");
}

TEST_F(Pairing, RequestsNobodyDecidedUseUpOnlyTheirOwnAddresssAllowance) {
  shared->limits.pair_request_burst = 2;
  shared->limits.pair_request_refill = 10s;
  const std::optional<std::string> refused("duplicate_request");
  // One address connects, asks and leaves until its allowance is used up.
  for (int i = 0; i < 2; ++i) {
    Phone p = connect("10.0.0.7");
    ask(p, "cycle-" + std::to_string(i));
    remove_pending_for_connection(*shared, p.id);
  }
  Phone p = connect("10.0.0.7");
  EXPECT_EQ(enqueue_pairing_request(*shared, p.state, "cycle-2", "P", std::nullopt), refused);
  // Another address of its network is not affected; time gives the allowance back.
  Phone neighbour = connect("10.0.0.8");
  ask(neighbour, "next-door");
  remove_pending_for_connection(*shared, neighbour.id);
  clock->advance(10s);
  ask(p, "cycle-2");
  // A request the user decided does not count.
  const std::string id = request_id_of(p);
  ASSERT_TRUE(decide_pairing_request(*shared, id, false));
  ASSERT_TRUE(take_decided_request(*shared, p.id, id));
  Phone again = connect("10.0.0.7");
  ask(again, "cycle-3");
}

TEST_F(Pairing, AfterItsFewHeadsTheWindowComesForwardOnceEveryFifteenSeconds) {
  auto raised = [&] {
    std::size_t n = 0;
    for (const auto& e : take_events()) n += e.get_if<AgentEvent::PairRequested>() ? 1 : 0;
    return n;
  };
  for (std::size_t i = 0; i < kWindowRaiseBurst; ++i) {
    Phone p = connect();
    ask(p, "gone-" + std::to_string(i));
    remove_pending_for_connection(*shared, p.id);
  }
  EXPECT_EQ(raised(), kWindowRaiseBurst);
  Phone a = connect();
  ask(a, "dev-a");
  // The allowance comes back at its own pace, whatever the test's settings elsewhere say.
  clock->advance(15s - 1ms);
  expire_pending_pairings(*shared, *shared->pairing_queue.lock());
  EXPECT_EQ(raised(), 0u);
  clock->advance(1ms);
  expire_pending_pairings(*shared, *shared->pairing_queue.lock());
  EXPECT_EQ(raised(), 1u);
}

TEST_F(Pairing, FewNewHeadsBringTheWindowForwardAndDecidedOnesGiveItBack) {
  shared->limits.window_raise_burst = 2;
  shared->limits.window_raise_refill = 10s;
  auto raised = [&] {
    std::size_t n = 0;
    for (const auto& e : take_events()) n += e.get_if<AgentEvent::PairRequested>() ? 1 : 0;
    return n;
  };
  // Heads that leave undecided use the allowance up; the next head is queued all the same.
  for (int i = 0; i < 2; ++i) {
    Phone p = connect();
    ask(p, "gone-" + std::to_string(i));
    remove_pending_for_connection(*shared, p.id);
  }
  EXPECT_EQ(raised(), 2u);
  Phone a = connect();
  ask(a, "dev-a");
  EXPECT_EQ(sent(a), (std::vector<ServerMessage>{pending(request_id_of(a), kT0 + 120'000, 0)}));
  EXPECT_EQ(raised(), 0u);
  // Time lets it come forward, with its decision time from then.
  clock->advance(10s);
  expire_pending_pairings(*shared, *shared->pairing_queue.lock());
  EXPECT_EQ(raised(), 1u);
  EXPECT_EQ(sent(a), (std::vector<ServerMessage>{pending(request_id_of(a), kT0 + 10'000 + 120'000, 0)}));
  // The user decided it: the allowance comes back, and the next head comes forward at once.
  const std::string id = request_id_of(a);
  ASSERT_TRUE(decide_pairing_request(*shared, id, true));
  ASSERT_TRUE(take_decided_request(*shared, a.id, id));
  Phone b = connect();
  ask(b, "dev-b");
  EXPECT_EQ(raised(), 1u);
}

TEST_F(Pairing, NoticesToAConnectionThatTakesNoneAreBounded) {
  shared->limits.max_signal_backlog = 4;
  Phone a = connect();
  for (int i = 0; i < 10; ++i) notify_connection(*shared, a.id, ConnectionSignal::Send{ServerMessage::Pong{}});
  // Four notices, then the order to end; the rest were dropped.
  std::vector<std::size_t> kinds;
  for (auto s = a.rx.try_recv(); s; s = a.rx.try_recv()) kinds.push_back(s->value.index());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 0, 0, 0, 1}));
  // Orders that end a connection or carry a decision always go.
  notify_connection(*shared, a.id, ConnectionSignal::Disconnect{});
  EXPECT_TRUE(a.rx.try_recv());
}
