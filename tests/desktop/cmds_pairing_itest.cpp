// link: pordavix_desktop
// The pairing and paired-device commands against a real agent and real phones on loopback:
// the pending request and its decision ending in the phone's "pair_ok", the queue's head and
// its end, the listed devices, and a removal that disconnects the phone and survives a restart.
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "core/server/pairing.hpp"
#include "support/cmds_fixture.hpp"
#include "support/cmds_phone.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

using json = nlohmann::json;

// The answer to a decide_pairing whose id is not the current undecided head, whether it was
// already decided, is still waiting behind the head, or was never issued.
constexpr const char* kEnded = "This request has ended. Ask the phone to connect again.";

// Keys are collected in the order the ordered ojson object yields them, so the test compares the
// answer's field order as well as its names.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// The helpers drive a phone through the protocol. ask sends pair_request and reads pair_pending;
// pair then approves that id through the page and reads pair_ok.
class CmdsPairing : public CommandsFixture {
 protected:
  // A phone asks to pair and waits in the queue; its request id.
  std::string ask(Phone& phone, const std::string& device_id, const std::string& name) {
    phone.pair_request(device_id, name);
    auto pending = phone.read_type("pair_pending");
    EXPECT_TRUE(pending);
    // If pair_pending never arrives, the expectation fails but an empty id is returned, so the
    // caller can go on and report further failures.
    return pending ? (*pending)["request_id"].get<std::string>() : std::string();
  }

  // Pairs a phone through the page; its token.
  std::string pair(Phone& phone, const std::string& device_id, const std::string& name) {
    const std::string request_id = ask(phone, device_id, name);
    EXPECT_EQ(call("decide_pairing", {{"requestId", request_id}, {"allow", true}}).payload, "null");
    auto ok = phone.read_type("pair_ok");
    EXPECT_TRUE(ok);
    // The token is what the phone later presents in hello. list_paired only ever shows its SHA-256
    // hex.
    return ok ? (*ok)["token"].get<std::string>() : std::string();
  }

  // Events of other types are skipped. It gives up after 10 s with no event at all, because each
  // recv_for starts a fresh wait.
  bool saw_event(std::string_view type) {
    for (;;) {
      auto e = events->recv_for(10s);
      if (!e) return false;
      if (e->type_name() == type) return true;
    }
  }
};

TEST_F(CmdsPairing, ARequestDecidedOnThePageEndsInThePhonesPairOk) {
  start_agent();
  // An empty queue answers JSON null, not an empty object.
  EXPECT_EQ(call("get_pending_pairing").payload, "null");

  Phone phone(port());
  const std::string request_id = ask(phone, "phone-1", "Pixel 8");
  const ojson pending = value_of("get_pending_pairing");
  // The pending view has exactly these five fields, in this order.
  EXPECT_EQ(keys_of(pending),
            (std::vector<std::string>{"request_id", "device_name", "peer_ip", "expires_at", "waiting_count"}));
  EXPECT_EQ(pending["request_id"], request_id);
  EXPECT_EQ(pending["device_name"], "Pixel 8");
  EXPECT_EQ(pending["peer_ip"], "127.0.0.1");
  // The window ends 120'000 ms after the fake clock's current time. waiting_count counts only
  // requests behind the head, so it is 0 with one phone.
  EXPECT_EQ(pending["expires_at"], clock->unix_ms() + 120'000);
  EXPECT_EQ(pending["waiting_count"], 0);

  EXPECT_EQ(call("decide_pairing", {{"requestId", request_id}, {"allow", true}}).payload, "null");
  auto ok = phone.read_type("pair_ok");
  ASSERT_TRUE(ok);
  const std::string token = (*ok)["token"];
  // Approval also puts a pair_completed event on the events channel.
  EXPECT_TRUE(saw_event("pair_completed"));

  const ojson devices = value_of("list_paired");
  ASSERT_EQ(devices.size(), 1u);
  // The records are compared as dumped text, so field order counts. paired_at and last_seen both
  // equal the fake clock, which has not moved.
  EXPECT_EQ(devices[0].dump(), ojson({{"device_id", "phone-1"},
                                      {"name", "Pixel 8"},
                                      {"token_hash", base::sha256_hex(token)},
                                      {"paired_at", clock->unix_ms()},
                                      {"last_seen", clock->unix_ms()},
                                      {"platform", "android"}})
                                   .dump());
  // Once decided, the request leaves the queue.
  EXPECT_EQ(call("get_pending_pairing").payload, "null");
  // The decided request is over.
  EXPECT_EQ(error_of("decide_pairing", {{"requestId", request_id}, {"allow", true}}), kEnded);
}

TEST_F(CmdsPairing, OnlyTheUndecidedHeadCanBeDecidedAndOnlyOnce) {
  start_agent();
  Phone first(port()), second(port()), third(port());
  const std::string head = ask(first, "phone-1", "First");
  const std::string waiting = ask(second, "phone-2", "Second");
  ask(third, "phone-3", "Third");

  ojson pending = value_of("get_pending_pairing");
  EXPECT_EQ(pending["request_id"], head);
  // Three phones ask in turn. The first is the head and the other two are counted as waiting.
  EXPECT_EQ(pending["waiting_count"], 2);

  std::string upper = head;
  // Request ids compare case-sensitively, so an upper-cased head id is refused like any unknown
  // id.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A waiting id, a differently cased head id and an empty id all get kEnded, and none of them
  // changes the head.
  EXPECT_EQ(error_of("decide_pairing", {{"requestId", waiting}, {"allow", true}}), kEnded);
  EXPECT_EQ(error_of("decide_pairing", {{"requestId", upper}, {"allow", true}}), kEnded);
  EXPECT_EQ(error_of("decide_pairing", {{"requestId", ""}, {"allow", true}}), kEnded);

  // A denial answers null and ends the request, so a second decision gets kEnded. The first phone
  // receives pair_rejected with reason "denied".
  EXPECT_EQ(call("decide_pairing", {{"requestId", head}, {"allow", false}}).payload, "null");
  EXPECT_EQ(error_of("decide_pairing", {{"requestId", head}, {"allow", true}}), kEnded);
  auto rejected = first.read_type("pair_rejected");
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)["reason"], "denied");

  // The next request moves up, with its own decision window from now on.
  ASSERT_TRUE(second.read_type("pair_pending"));
  // With the head gone, the second phone's request is shown, with one still waiting. The denial
  // added no device.
  pending = value_of("get_pending_pairing");
  EXPECT_EQ(pending["request_id"], waiting);
  EXPECT_EQ(pending["waiting_count"], 1);
  EXPECT_EQ(value_of("list_paired"), ojson::array());
}

TEST_F(CmdsPairing, OfRacingDecisionsExactlyOneIsHandedOn) {
  start_agent();
  Phone phone(port());
  const std::string request_id = ask(phone, "phone-1", "Pixel 8");
  std::vector<base::OneshotReceiver<PageAnswer>> pending;
  // Six identical approvals are queued before any answer is read, so they race on the same
  // request.
  for (int i = 0; i < 6; ++i)
    pending.push_back(shell.page_call("settings", "decide_pairing", {{"requestId", request_id}, {"allow", true}}));
  int handed_on = 0;
  int ended = 0;
  for (auto& rx : pending) {
    auto a = rx.recv_for(20s);
    ASSERT_TRUE(a);
    // An answer outside both counted cases leaves the totals short of 6 and fails the checks
    // below.
    if (a->ok && a->payload == "null") ++handed_on;
    if (!a->ok && a->payload == kEnded) ++ended;
  }
  // Exactly one approval is handed on and only one device is listed, whatever order the calls ran
  // in.
  EXPECT_EQ(handed_on, 1);
  EXPECT_EQ(ended, 5);
  ASSERT_TRUE(phone.read_type("pair_ok"));
  EXPECT_EQ(value_of("list_paired").size(), 1u);
}

TEST_F(CmdsPairing, AHeadWhoseTimeIsUpIsNeverShown) {
  start_agent();
  Phone first(port()), second(port());
  ask(first, "phone-1", "First");
  const std::string next = ask(second, "phone-2", "Second");

  // 120'001 ms puts the clock 1 ms past the first request's expiry, since the clock did not move
  // between the asks. Reading the queue drops the expired head, sends it pair_rejected with
  // "expired", and gives the next request a window counted from the moved clock.
  clock->advance(120'001ms);
  const ojson pending = value_of("get_pending_pairing");
  EXPECT_EQ(pending["request_id"], next);
  EXPECT_EQ(pending["waiting_count"], 0);
  EXPECT_EQ(pending["expires_at"], clock->unix_ms() + 120'000);
  auto rejected = first.read_type("pair_rejected");
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)["reason"], "expired");

  clock->advance(120'001ms);
  // A second 120'001 ms step expires that request too, leaving nothing pending.
  EXPECT_EQ(call("get_pending_pairing").payload, "null");
}

TEST_F(CmdsPairing, ARequestWhosePhoneIsGoneAnswersPhoneDisconnectedAndStaysUndecided) {
  start_agent();
  // A request from a connection that is no longer in the connection table.
  with_agent([](core::AgentHandle& h) {
    // The request is enqueued straight into the agent's shared state. Its connection id 999'999
    // belongs to no open connection, and peer_label becomes the shown peer_ip.
    core::ConnectionState gone;
    gone.connection_id = 999'999;
    gone.peer_label = "192.168.1.20";
    return core::enqueue_pairing_request(*h.shared, gone, "phone-9", "Gone", std::nullopt);
  });
  const ojson pending = value_of("get_pending_pairing");
  const std::string request_id = pending["request_id"];
  EXPECT_EQ(pending["peer_ip"], "192.168.1.20");
  // Both an approval and a denial fail with "Phone disconnected" and leave the request in the
  // queue, still at the head.
  EXPECT_EQ(error_of("decide_pairing", {{"requestId", request_id}, {"allow", true}}), "Phone disconnected");
  // Not marked as decided: the same answer again, and the request is still shown.
  EXPECT_EQ(error_of("decide_pairing", {{"requestId", request_id}, {"allow", false}}), "Phone disconnected");
  EXPECT_EQ(value_of("get_pending_pairing")["request_id"], request_id);
}

// Devices in the configuration file, without a phone.
core::Config config_with_devices() {
  core::Config c = base_config();
  // phone-a appears twice under different names, so a removal by id must take both records. Only
  // phone-b has last_seen, and the first record has no platform.
  c.paired_devices = {
      {"phone-a", "Anna's phone", std::string(64, 'a'), 1'700'000'000'000ULL, std::nullopt, std::nullopt},
      {"phone-b", "Ben", std::string(64, 'b'), 1'700'000'000'001ULL, 1'700'000'500'000ULL, core::ClientPlatform::Ios},
      {"phone-a", "Anna's tablet", std::string(64, 'c'), 1'700'000'000'002ULL, std::nullopt,
       core::ClientPlatform::Android},
  };
  // "ghost" is approved for Bluetooth but has no pairing record.
  c.bluetooth_approved_devices = {"phone-a", "ghost"};
  return c;
}

TEST_F(CmdsPairing, ListPairedAnswersTheDevicesInOrderWithNullsForWhatIsNotKnown) {
  start_agent(config_with_devices());
  // The records come in stored order, duplicates included. Absent last_seen and platform are
  // written as null, and platforms as lower-case names.
  EXPECT_EQ(call("list_paired").payload,
            R"([{"device_id":"phone-a","name":"Anna's phone","token_hash":")" + std::string(64, 'a') +
                R"(","paired_at":1700000000000,"last_seen":null,"platform":null},)"
                R"({"device_id":"phone-b","name":"Ben","token_hash":")" +
                std::string(64, 'b') +
                R"(","paired_at":1700000000001,"last_seen":1700000500000,"platform":"ios"},)"
                R"({"device_id":"phone-a","name":"Anna's tablet","token_hash":")" +
                std::string(64, 'c') + R"(","paired_at":1700000000002,"last_seen":null,"platform":"android"}])");
}

TEST_F(CmdsPairing, RemovingMatchesTheIdExactlyAndRemovesEveryRecordOfIt) {
  start_agent(config_with_devices());
  // Not paired: false, the file is not written, but the Bluetooth approval goes in memory.
  EXPECT_EQ(call("remove_paired", {{"deviceId", "ghost"}}).payload, "false");
  // In memory the approvals shrink to {"phone-a"}, while the file still holds both because nothing
  // was written.
  EXPECT_EQ(config_in_memory().bluetooth_approved_devices, (std::vector<std::string>{"phone-a"}));
  EXPECT_EQ(core::Config::load(config_path).bluetooth_approved_devices,
            (std::vector<std::string>{"phone-a", "ghost"}));
  // Ids compare case-sensitively, so PHONE-A matches nothing and all three records remain.
  EXPECT_EQ(call("remove_paired", {{"deviceId", "PHONE-A"}}).payload, "false");
  EXPECT_EQ(config_in_memory().paired_devices.size(), 3u);

  // Both phone-a records and its approval go. This save also writes the approvals, now empty after
  // the earlier in-memory removal of ghost.
  EXPECT_EQ(call("remove_paired", {{"deviceId", "phone-a"}}).payload, "true");
  const core::Config saved = core::Config::load(config_path);
  ASSERT_EQ(saved.paired_devices.size(), 1u);
  EXPECT_EQ(saved.paired_devices[0].device_id, "phone-b");
  EXPECT_TRUE(saved.bluetooth_approved_devices.empty());
  EXPECT_EQ(value_of("list_paired").size(), 1u);
  // A second removal of the same id finds nothing and answers false.
  EXPECT_EQ(call("remove_paired", {{"deviceId", "phone-a"}}).payload, "false");
}

TEST_F(CmdsPairing, ARemovalDisconnectsThePhoneAndHoldsAfterARestart) {
  start_agent();
  std::string token;
  {
    Phone pairing(port());
    token = pair(pairing, "phone-1", "Pixel 8");
  }
  Phone phone(port());
  phone.hello("phone-1", "Pixel 8", token);
  ASSERT_TRUE(phone.read_type("hello_ok"));

  EXPECT_EQ(call("remove_paired", {{"deviceId", "phone-1"}}).payload, "true");
  // The removal closes the phone's authenticated connection.
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_EQ(value_of("list_paired"), ojson::array());

  // After a restart the token is not accepted any more.
  stop_agent();
  // The agent restarts from the saved file. The token is met with auth_required, showing that the
  // removal reached disk.
  start_agent(core::Config::load(config_path));
  Phone again(port());
  again.hello("phone-1", "Pixel 8", token);
  auto answer = again.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "auth_required");
}

TEST_F(CmdsPairing, ARemovalThatCannotBeSavedSaysSoAndStillEndsThePhone) {
  start_agent();
  std::string token;
  {
    Phone pairing(port());
    token = pair(pairing, "phone-1", "Pixel 8");
  }
  Phone phone(port());
  phone.hello("phone-1", "Pixel 8", token);
  ASSERT_TRUE(phone.read_type("hello_ok"));

  // Saving now fails, and the answer carries the operating system's error text.
  break_config_folder();
  const std::string error = error_of("remove_paired", {{"deviceId", "phone-1"}});
  EXPECT_NE(error.find("(os error "), std::string::npos) << error;
  // Removed in memory and on the connections all the same.
  EXPECT_TRUE(phone.wait_closed());
  EXPECT_EQ(value_of("list_paired"), ojson::array());
  // The same token is refused even without a restart, because the pairing is already gone from
  // memory.
  Phone again(port());
  again.hello("phone-1", "Pixel 8", token);
  auto answer = again.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "auth_required");
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test
