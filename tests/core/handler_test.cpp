// link: pordavix_core_server
// Message handling: the authentication gate, hello and its name rules, pairing requests, the
// command session choice, argument checks and failure texts, control_lock across phones, and
// the replies phones receive for each message.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/server/pairing.hpp"
#include "handler_support.hpp"
#include "support/wait.hpp"

namespace pordavix::core::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for the handler tests. Each test gets from ServiceFixture a fresh AgentShared over the
// fake media and volume backends, a two-worker runtime, a manual clock and a configuration file in
// its own temporary directory.
class Handler : public ServiceFixture {};

// Before a successful hello, control messages are answered with auth_required and change nothing,
// while ping and identify are still served. Malformed frames get a bad_message error that carries
// the parser's text.
TEST_F(Handler, GateBeforeHello) {
  media->set_sessions({session("a")});
  media->set_active_session_id("a");
  auto phone = connect();
  struct Case {
    const char* frame;
    const char* reply;
  };
  // Every frame goes to the same unauthenticated connection, and each has exactly one expected
  // reply. Whitespace after the JSON is accepted, but any other text is not. In the x case the
  // object is 15 characters, then a space, so the x is at column 17. pair_confirm without a method
  // is refused with update_required rather than auth_required.
  const Case cases[] = {
      {R"({"type":"command","action":"pause"})", R"({"type":"auth_required"})"},
      {R"({"type":"select_session","session_id":"a"})", R"({"type":"auth_required"})"},
      {R"({"type":"enable_player_selection"})", R"({"type":"auth_required"})"},
      {R"({"type":"play_session","request_id":"r","session_id":"a"})", R"({"type":"auth_required"})"},
      {R"({"type":"ping"})", R"({"type":"pong"})"},
      {"{\"type\":\"ping\"} \r\n\t", R"({"type":"pong"})"},
      {R"({"type":"pair_confirm","code":"1234"})", R"({"type":"pair_rejected","reason":"update_required"})"},
      {R"({"type":"ping"} x)", R"({"type":"error","code":"bad_message","message":"trailing characters at line 1 column 17"})"},
      {R"({"type":"hello","device_id":"d","device_name":"n"})",
       R"({"type":"error","code":"bad_message","message":"missing field `protocol_version`"})"},
      {"", R"({"type":"error","code":"bad_message","message":"EOF while parsing a value at line 1 column 0"})"},
  };
  // texts() compares the serialized reply exactly, so field order and spacing count. take()
  // empties the writer, so each case sees only the reply to its own frame.
  for (const auto& c : cases) {
    send(*phone, c.frame);
    EXPECT_EQ(phone->writer.texts(), std::vector<std::string>{c.reply}) << c.frame;
    phone->writer.take();
  }
  // The expected desktop_info is built from whatever device_id the shared configuration holds, so
  // the test does not depend on how that id was made.
  const auto device_id = shared->config.lock()->device_id;
  // identify is answered without authentication. Its computer_name is the one set in SetUp, and
  // desktop_approval is the only pairing method offered.
  send(*phone, R"({"type":"identify"})");
  EXPECT_EQ(phone->writer.texts(),
            std::vector<std::string>{R"({"type":"desktop_info","device_id":")" + device_id +
                                     R"(","computer_name":"Studio PC","protocol_version":1,"pairing_methods":["desktop_approval"]})"});
  // After every case the connection is still unauthenticated, no media command reached the
  // backend, and the refused select_session left no selection.
  EXPECT_FALSE(phone->state.authenticated);
  EXPECT_TRUE(media->calls_of("run_command_with").empty());
  EXPECT_FALSE(phone->state.selected_session_id);
}

// A hello with a stored token authenticates the connection and sends hello_ok followed by a full
// snapshot. It also registers the connection under its device, raises an agent event and a
// telemetry event, and rewrites the configuration file.
TEST_F(Handler, HelloAuthenticatesSavesAndSendsTheSnapshot) {
  // Two sessions are given, and "gone" is unavailable. The state frame lists only "a", yet an
  // artwork frame is sent for each of the two.
  media->set_sessions({session("a"), session("gone", false)});
  media->set_artwork("a", Artwork{"image/png", {1, 2, 3}});
  volume->set_state({0.25f, true});
  // dev-1 is stored first and without a platform, and dev-2 after it, so dev-1 begins at index 0.
  const auto token = pair_device("dev-1", "Stored", std::nullopt);
  pair_device("dev-2", "Other", ClientPlatform::Ios);
  // The subscription is taken before the hello so that the mobile_connected event it publishes is
  // received.
  auto telemetry = shared->telemetry.subscribe();
  auto phone = connect();

  // The padded name is trimmed to "Pixel 8". The platform and client_info.os_version come from the
  // extra fields appended to the hello.
  send(*phone, hello_json(token, "  Pixel 8  ", R"(,"platform":"android","client_info":{"os_version":"14"})"));
  auto frames = phone->writer.take();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["type"], "hello_ok");
  EXPECT_EQ(frames[0]["computer_name"], "Studio PC");
  EXPECT_TRUE(frames[0].contains("os_computer_name"));
  // The snapshot leaves unavailable sessions out of the state but sends artwork for each.
  EXPECT_EQ(frames[1]["type"], "state");
  ASSERT_EQ(frames[1]["sessions"].size(), 1u);
  EXPECT_EQ(frames[1]["sessions"][0]["id"], "a");
  EXPECT_EQ(frames[1]["volume"], json::parse(R"({"level":0.25,"muted":true})"));
  // The artwork bytes 1, 2, 3 are sent as the base64 text AQID, along with their mime type and
  // media_revision 0.
  EXPECT_EQ(frames[2], json::parse(R"({"type":"artwork","session_id":"a","media_revision":0,"mime":"image/png","data_base64":"AQID"})"));
  // The unavailable session has no artwork set, so its frame carries no mime and no data.
  EXPECT_EQ(frames[3], json::parse(R"({"type":"artwork","session_id":"gone","media_revision":0})"));

  EXPECT_TRUE(phone->state.authenticated);
  EXPECT_EQ(phone->state.device_id, "dev-1");
  EXPECT_EQ(phone->state.device_name, "Pixel 8");
  EXPECT_EQ(phone->state.platform, ClientPlatform::Android);
  // client_info keeps the os_version that was sent and leaves app_version empty.
  EXPECT_EQ(phone->state.client_info, (ClientInfo{"14", ""}));
  // device_connections maps a device id to the set of its live connection ids. Here that set holds
  // only this phone.
  EXPECT_EQ(shared->device_connections.lock()->at("dev-1"), std::set<std::uint64_t>{phone->state.connection_id});
  // Exactly one ClientConnected event is raised, carrying the trimmed name and the platform from
  // the hello.
  EXPECT_EQ(take_events(), (std::vector<AgentEvent>{AgentEvent::ClientConnected{"Pixel 8", ClientPlatform::Android}}));

  // The changed name and platform moved the device to the end, and the file was written.
  const auto saved = json::parse(std::ifstream(shared->config_path));
  ASSERT_EQ(saved["paired_devices"].size(), 2u);
  // dev-1 was at index 0 and is now at index 1, behind dev-2.
  EXPECT_EQ(saved["paired_devices"][1]["device_id"], "dev-1");
  EXPECT_EQ(saved["paired_devices"][1]["name"], "Pixel 8");
  // last_seen is the ManualClock's start time, 1'700'000'000'000. paired_at keeps the value
  // pair_device stored.
  EXPECT_EQ(saved["paired_devices"][1]["last_seen"], 1'700'000'000'000ULL);
  EXPECT_EQ(saved["paired_devices"][1]["paired_at"], 1'600'000'000'000ULL);

  auto event = telemetry.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_name(), "mobile_connected");
  // The telemetry event carries hash_mobile_id of the device id, not the device id itself.
  EXPECT_EQ(event->mobile_id, hash_mobile_id("dev-1"));
  EXPECT_EQ(event->mobile_model, "Pixel 8");
  EXPECT_EQ(event->mobile_os_version, "14");
  EXPECT_EQ(event->kind, TelemetryEvent::Kind(MobileConnectedEvent{false}));
}

// The name and platform in the hello match the stored ones, yet the file is still written with a
// new last_seen. The device keeps index 0 because nothing changed.
TEST_F(Handler, HelloSavesEvenWhenNothingChanged) {
  const auto token = pair_device("dev-1", "Pixel", ClientPlatform::Android);
  pair_device("dev-2", "Other", ClientPlatform::Ios);
  auto phone = connect();
  send(*phone, hello_json(token, "Pixel"));
  const auto saved = json::parse(std::ifstream(shared->config_path));
  EXPECT_EQ(saved["paired_devices"][0]["device_id"], "dev-1");
  EXPECT_EQ(saved["paired_devices"][0]["last_seen"], 1'700'000'000'000ULL);
}

// hello_device_name trims the sent name and falls back to the stored name when the result is blank
// or too long. The limit is 100 characters.
TEST_F(Handler, HelloNameRules) {
  struct Case {
    std::string sent;
    std::string kept;
  };
  const std::string hundred(100, 'n');
  // There are 100 two-byte characters here, which is 200 bytes. This name is kept while 101 such
  // characters fall back, so the limit counts characters and not bytes.
  const std::string hundred_wide = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
    return s;
  }();
  const Case cases[] = {
      {"   ", "Stored"},
      {"", "Stored"},
      {hundred + "x", "Stored"},
      {hundred, hundred},
      {hundred_wide, hundred_wide},
      {hundred_wide + "\xC3\xA9", "Stored"},
      {"\xE2\x80\x83" "Ana\t", "Ana"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hello_device_name(c.sent, "Stored"), c.kept) << c.sent;
  }
  // hello_json sends no platform, so the stored Ios platform is kept, and the blank name falls
  // back to "Stored".
  const auto token = pair_device("dev-1", "Stored", ClientPlatform::Ios);
  auto phone = connect();
  send(*phone, hello_json(token, "   "));
  EXPECT_EQ(phone->state.device_name, "Stored");
  EXPECT_EQ(phone->state.platform, ClientPlatform::Ios);
  // A second hello on the connection that is already authenticated applies the new name. It is
  // saved on the device, which is now last in the list.
  send(*phone, hello_json(token, hundred));
  EXPECT_EQ(phone->state.device_name, hundred);
  EXPECT_EQ(shared->config.lock()->paired_devices.back().name, hundred);
}

// A hello whose token is wrong or missing is refused with auth_required. The device_id in a hello
// does not authenticate the connection, even when it names a stored device.
TEST_F(Handler, HelloRefusals) {
  const auto token = pair_device("dev-1", "Stored", ClientPlatform::Android);
  auto phone = connect();
  EXPECT_EQ(exchange(*phone, hello_json("wrong")), std::vector{json::parse(R"({"type":"auth_required"})")});
  EXPECT_EQ(exchange(*phone, R"({"type":"hello","device_id":"dev-1","device_name":"x","protocol_version":1})"),
            std::vector{json::parse(R"({"type":"auth_required"})")});
  EXPECT_FALSE(phone->state.authenticated);
  EXPECT_FALSE(phone->state.device_id);

  // Over Bluetooth the device must also be approved for Bluetooth.
  auto bt = connect(true);
  EXPECT_EQ(exchange(*bt, hello_json(token)), std::vector{json::parse(R"({"type":"auth_required"})")});
  EXPECT_FALSE(bt->state.authenticated);
  shared->config.lock()->bluetooth_approved_devices.push_back("dev-1");
  EXPECT_EQ(exchange(*bt, hello_json(token)).at(0)["type"], "hello_ok");

  // A refused hello after an accepted one leaves the connection as it was.
  EXPECT_EQ(exchange(*bt, hello_json("wrong"))[0]["type"], "auth_required");
  EXPECT_TRUE(bt->state.authenticated);
  EXPECT_EQ(bt->state.device_id, "dev-1");
  // Only the accepted Bluetooth hello raised an event. None of the refusals raised one.
  EXPECT_TRUE(take_events().size() == 1);
}

// The hello_checked hook stops the hello between its token check and its store, so the desktop can
// remove the device in that gap. The removal must not be undone by the hello's save.
TEST_F(Handler, ADeviceRemovedDuringAHelloDoesNotComeBack) {
  const auto token = pair_device("dev-1", "Stored", ClientPlatform::Android);
  auto phone = connect();
  // The hello pauses right after its token check; the desktop removes the device meanwhile.
  std::promise<void> checked, go;
  auto resume = go.get_future().share();
  std::atomic<bool> once{false};
  // once makes only the first hello pause. The hello at the end of the test then passes straight
  // through the hook.
  shared->hooks.hello_checked = [&] {
    if (once.exchange(true)) return;
    checked.set_value();
    resume.wait();
  };
  // send blocks until the hello has been handled, so it runs on its own thread while the test
  // thread acts in the pause.
  std::thread hello([&] { send(*phone, hello_json(token, "Renamed")); });
  checked.get_future().wait();
  auto removed = std::async(std::launch::async, [&] { (void)remove_paired_device(*shared, "dev-1"); });
  // A removal that can run inside the pause shows the fault; one that waits for the hello's
  // store is what must happen. Either way it ends once the hello goes on.
  (void)removed.wait_for(300ms);
  go.set_value();
  hello.join();
  removed.get();

  // The device stays removed, and the connection that said hello is ended (or was refused).
  EXPECT_TRUE(shared->config.lock()->paired_devices.empty());
  EXPECT_FALSE(shared->device_connections.lock()->contains("dev-1"));
  // If the hello was accepted before the removal, the removal must have sent this connection a
  // Disconnect signal. The loop drains every queued signal and looks for that one.
  if (phone->state.authenticated) {
    bool disconnected = false;
    for (auto s = phone->signals.try_recv(); s; s = phone->signals.try_recv())
      disconnected = disconnected || s->get_if<ConnectionSignal::Disconnect>() != nullptr;
    EXPECT_TRUE(disconnected);
  }
  // The old token opens nothing any more.
  auto again = connect();
  EXPECT_EQ(exchange(*again, hello_json(token)), std::vector{json::parse(R"({"type":"auth_required"})")});
}

TEST_F(Handler, HellosWaitingForTheConfigurationDoNotHoldTheRuntime) {
  // A slow save holds the configuration; hellos then wait for it on the blocking pool, never on
  // the runtime's two workers, so other phones are still served.
  const auto token = pair_device("dev-1", "Stored", ClientPlatform::Android);
  std::vector<std::unique_ptr<TestPhone>> waiting;
  std::vector<std::future<void>> hellos;
  // Holding the configuration guard on the test thread stands in for a slow save. It lives on the
  // heap so it can be dropped at a chosen point.
  auto slow_save = std::make_unique<base::Locked<Config>::Guard>(shared->config.lock());
  // There are two hellos, which matches the two workers of rt{2, 4}. If they waited on the
  // workers, no worker would be left for the ping.
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(connect());
    hellos.push_back(std::async(std::launch::async, [&, p = waiting.back().get()] { send(*p, hello_json(token)); }));
  }
  auto other = connect();
  // The ping on a third connection must be answered within 5 s while the configuration is still
  // held.
  auto pinged = std::async(std::launch::async, [&] { return exchange(*other, R"({"type":"ping"})"); });
  const bool served = pinged.wait_for(5s) == std::future_status::ready;
  // The guard is released before the checks. A failed ping would otherwise leave the hellos
  // waiting forever in h.get().
  slow_save.reset();
  EXPECT_TRUE(served);
  EXPECT_EQ(pinged.get(), std::vector{json::parse(R"({"type":"pong"})")});
  for (auto& h : hellos) h.get();
  for (auto& p : waiting) EXPECT_TRUE(p->state.authenticated);
}

// verify_token returns the first device whose token hash matches. Both "a" and "b" store the hash
// of "t", and only "b" is approved for Bluetooth.
TEST_F(Handler, VerifyTokenStopsAtTheFirstMatch) {
  Config config;
  config.paired_devices = {PairedDevice{"a", "A", base::sha256_hex("t"), 0, std::nullopt, std::nullopt},
                           PairedDevice{"b", "B", base::sha256_hex("t"), 0, std::nullopt, std::nullopt}};
  config.bluetooth_approved_devices = {"b"};
  EXPECT_EQ(verify_token("t", config, false)->device_id, "a");
  // Over Bluetooth the first match is not approved, and later devices are not tried.
  EXPECT_FALSE(verify_token("t", config, true));
  EXPECT_FALSE(verify_token(std::nullopt, config, false));
  EXPECT_FALSE(verify_token("T", config, false));
}

// check_pair_request returns either the name the device will be paired under or the text of the
// rejection reason.
TEST_F(Handler, PairRequestValidation) {
  struct Case {
    std::string method;
    std::string device_id;
    std::string name;
    bool authenticated;
    std::optional<std::string> reason;  // none: accepted
    std::string pair_name;
  };
  const std::string long_name(101, 'x');
  const std::string long_id(101, 'd');
  // The method is checked first: a missing method, a wrongly cased one or "qr" gets
  // update_required, even on an authenticated connection. After that, authentication, a blank id
  // or a long name gets invalid_request. A padded 100-character name passes as 98, while 101
  // padded characters fail even though 99 remain after trimming, so the length is checked before
  // trimming. The id has no length limit, and a blank name becomes "Android Phone".
  const Case cases[] = {
      {"", "d", "n", false, "update_required", ""},
      {"Desktop_Approval", "d", "n", false, "update_required", ""},
      {"qr", "d", "n", true, "update_required", ""},
      {"desktop_approval", "d", "n", true, "invalid_request", ""},
      {"desktop_approval", " \t ", "n", false, "invalid_request", ""},
      {"desktop_approval", "d", long_name, false, "invalid_request", ""},
      {"desktop_approval", "d", " " + std::string(98, 'x') + " ", false, std::nullopt, std::string(98, 'x')},
      {"desktop_approval", "d", " " + std::string(99, 'x') + " ", false, "invalid_request", ""},
      {"desktop_approval", long_id, "n", false, std::nullopt, "n"},
      {"desktop_approval", "d", "  ", false, std::nullopt, "Android Phone"},
      {"desktop_approval", "d", "", false, std::nullopt, "Android Phone"},
  };
  for (const auto& c : cases) {
    ClientMessage::PairRequest r;
    r.device_id = c.device_id;
    r.device_name = c.name;
    // An empty method in the table means the request leaves method unset.
    if (!c.method.empty()) r.method = c.method;
    auto checked = check_pair_request(r, c.authenticated);
    if (c.reason) {
      ASSERT_FALSE(checked) << c.method << "/" << c.device_id;
      EXPECT_EQ(checked.error(), *c.reason);
    } else {
      ASSERT_TRUE(checked) << c.device_id;
      EXPECT_EQ(*checked, c.pair_name);
    }
  }
}

TEST_F(Handler, PairRequestRepliesAndQueue) {
  auto phone = connect();
  // A request without a method is refused with update_required, yet its client_info app_version is
  // stored first.
  EXPECT_EQ(exchange(*phone, R"({"type":"pair_request","device_id":"d","device_name":"n","client_info":{"app_version":"2.0"}})"),
            std::vector{json::parse(R"({"type":"pair_rejected","reason":"update_required"})")});
  // client_info is taken before any check.
  EXPECT_EQ(phone->state.client_info, (ClientInfo{"", "2.0"}));

  // An accepted request gets no direct reply. PairPending comes through the connection's signal
  // channel from the pairing queue. The blank name is queued as "Android Phone" even though the
  // platform is ios.
  send(*phone, R"({"type":"pair_request","device_id":"phone-9","device_name":" ","method":"desktop_approval","platform":"ios"})");
  EXPECT_TRUE(phone->writer.texts().empty());
  auto queued = phone->queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].is<ServerMessage::PairPending>());
  {
    auto queue = shared->pairing_queue.lock();
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ(queue->front().device_name, "Android Phone");
    EXPECT_EQ(queue->front().device_id, "phone-9");
    EXPECT_EQ(queue->front().platform, ClientPlatform::Ios);
  }
  // A second request from another connection for the same device is refused by the queue.
  auto other = connect();
  EXPECT_EQ(exchange(*other, R"({"type":"pair_request","device_id":"phone-9","device_name":"x","method":"desktop_approval"})"),
            std::vector{json::parse(R"({"type":"pair_rejected","reason":"duplicate_request"})")});
}

TEST_F(Handler, KnownDeviceIsQueuedOverTheNetworkAndReapprovedOverBluetooth) {
  // The device is stored with Bluetooth approval, which the network connection below does not use.
  const auto old_token = pair_device("dev-1", "Pixel", ClientPlatform::Android, true);
  const std::string request =
      R"({"type":"pair_request","device_id":"dev-1","device_name":"Pixel","method":"desktop_approval"})";

  // Over the network a known device id proves nothing: the user decides.
  auto net = connect();
  // Over the network the request is queued like any new one. The connection stays unauthenticated
  // and the stored token hash is unchanged.
  send(*net, request);
  EXPECT_TRUE(net->writer.texts().empty());
  EXPECT_EQ(shared->pairing_queue.lock()->size(), 1u);
  EXPECT_FALSE(net->state.authenticated);
  EXPECT_EQ(shared->config.lock()->paired_devices[0].token_hash, base::sha256_hex(old_token));
  // Clearing this connection's pending request and the events it raised leaves an empty queue for
  // the Bluetooth part.
  remove_pending_for_connection(*shared, net->state.connection_id);
  take_events();

  // Over Bluetooth, approved for Bluetooth: re-approved at once, and the snapshot follows.
  auto bt = connect(true);
  auto frames = bt->writer.take();
  send(*bt, request);
  // The Bluetooth re-approval answers pair_ok with a new token, then the state snapshot, and the
  // queue stays empty.
  frames = bt->writer.take();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "pair_ok");
  EXPECT_EQ(frames[1]["type"], "state");
  EXPECT_TRUE(bt->state.authenticated);
  EXPECT_TRUE(shared->pairing_queue.lock()->empty());
  // The request carried no platform, so the auto-approval event has none.
  EXPECT_EQ(take_events(), (std::vector<AgentEvent>{AgentEvent::PairAutoApproved{"Pixel", std::nullopt}}));
  const auto config = *shared->config.lock();
  ASSERT_EQ(config.paired_devices.size(), 1u);
  // The device is updated in place: there is still one entry, paired_at is unchanged, and the
  // stored hash now matches the token sent in pair_ok.
  EXPECT_EQ(config.paired_devices[0].paired_at, 1'600'000'000'000ULL);
  EXPECT_EQ(config.paired_devices[0].token_hash, base::sha256_hex(frames[0]["token"].get<std::string>()));

  // Over Bluetooth without the Bluetooth approval: queued.
  shared->config.lock()->bluetooth_approved_devices.clear();
  auto bt2 = connect(true);
  send(*bt2, request);
  EXPECT_TRUE(bt2->writer.texts().empty());
  EXPECT_EQ(shared->pairing_queue.lock()->size(), 1u);
}

// The session for a command is the one named in the message, else the selected one, else the
// active one.
TEST_F(Handler, CommandSessionChoice) {
  media->set_sessions({session("A"), session("B"), session("current")});
  media->set_active_session_id("current");
  auto phone = authenticated_phone();

  // With no selection and no session_id, the active session "current" is used and selected_player
  // is false.
  EXPECT_TRUE(exchange(*phone, R"({"type":"command","action":"pause"})").empty());
  send(*phone, R"({"type":"select_session","session_id":"A"})");
  EXPECT_TRUE(exchange(*phone, R"({"type":"command","action":"pause"})").empty());
  EXPECT_TRUE(exchange(*phone, R"({"type":"command","action":"next","session_id":"B"})").empty());

  const auto calls = media->calls_of("run_command_with");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].session_id, "current");
  EXPECT_FALSE(calls[0].selected_player);
  EXPECT_EQ(calls[1].session_id, "A");
  EXPECT_TRUE(calls[1].selected_player);
  EXPECT_EQ(calls[1].command, MediaCommand{MediaCommand::Pause{}});
  // A selection marks the command as aimed at a selected player even when it names a session.
  EXPECT_EQ(calls[2].session_id, "B");
  EXPECT_TRUE(calls[2].selected_player);
  EXPECT_EQ(calls[2].command, MediaCommand{MediaCommand::Next{}});
}

// Each failed check is answered with a command_failed error whose message is the failure text.
// Successful commands are not answered.
TEST_F(Handler, CommandArgumentsAndFailureTexts) {
  auto phone = authenticated_phone();
  struct Case {
    const char* frame;
    std::optional<std::string> failure;  // none: no reply
  };
  // No session at all.
  const Case no_session[] = {
      {R"({"type":"command","action":"pause"})", "no active session"},
      {R"({"type":"command","action":"seek"})", "no active session"},
      {R"({"type":"command","action":"set_volume"})", "set_volume requires level"},
      {R"({"type":"command","action":"set_mute"})", "set_mute requires muted"},
      {R"({"type":"command","action":"set_volume","level":150})", std::nullopt},
      {R"({"type":"command","action":"set_volume","level":0})", std::nullopt},
      {R"({"type":"command","action":"set_mute","muted":true})", std::nullopt},
  };
  for (const auto& c : no_session) {
    auto frames = exchange(*phone, c.frame);
    if (!c.failure) {
      EXPECT_TRUE(frames.empty()) << c.frame;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.frame;
    EXPECT_EQ(frames[0], (json{{"type", "error"}, {"code", "command_failed"}, {"message", *c.failure}})) << c.frame;
  }
  // level 150 is clamped to 1.0 and level 0 gives 0.0. Only the three valid volume commands
  // reached the backend.
  EXPECT_EQ(volume->set_levels(), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(volume->set_mutes(), std::vector<bool>{true});

  media->set_sessions({session("s")});
  media->set_active_session_id("s");
  const Case with_session[] = {
      {R"({"type":"command","action":"seek"})", "seek requires position_ms"},
      {R"({"type":"command","action":"skip"})", "skip requires delta_ms"},
      {R"({"type":"command","action":"set_shuffle"})", "set_shuffle requires enabled"},
      {R"({"type":"command","action":"set_repeat"})", "set_repeat requires mode"},
      {R"({"type":"command","action":"play","session_id":"missing"})", "session not found: missing"},
      {R"({"type":"command","action":"seek","position_ms":5000})", std::nullopt},
  };
  for (const auto& c : with_session) {
    auto frames = exchange(*phone, c.frame);
    if (!c.failure) {
      EXPECT_TRUE(frames.empty()) << c.frame;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.frame;
    EXPECT_EQ(frames[0]["message"], *c.failure) << c.frame;
  }
  // A volume backend failure is reported with the prefix "platform error: ".
  volume->fail("endpoint gone");
  EXPECT_EQ(exchange(*phone, R"({"type":"command","action":"set_mute","muted":false})")[0]["message"],
            "platform error: endpoint gone");
  // An unsupported error from the media backend becomes its own fixed text.
  media->fail("run_command_with", MediaError::unsupported());
  EXPECT_EQ(exchange(*phone, R"({"type":"command","action":"toggle"})")[0]["message"],
            "command not supported by this session");
}

// Each failure is logged at Warn level with the action's name and a kind. For set_shuffle with no
// session the kind is no_active_session, not missing_argument, because the session check comes
// first.
TEST_F(Handler, FailedCommandsAreLogged) {
  auto phone = authenticated_phone();
  base::log::ScopedCapture capture;
  send(*phone, R"({"type":"command","action":"set_shuffle"})");
  send(*phone, R"({"type":"command","action":"set_volume"})");
  const auto logged = capture->with_message("media command failed");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, base::log::Level::Warn);
  EXPECT_EQ(logged[0].target, "pordavix_core::server");
  EXPECT_EQ(logged[0].fields.dump(), R"({"component":"server","action":"SetShuffle","kind":"no_active_session"})");
  EXPECT_EQ(logged[1].fields.dump(), R"({"component":"server","action":"SetVolume","kind":"missing_argument"})");
}

// Successful commands send no reply frame, only a control_succeeded telemetry event. The player
// and host come from the media backend's PlayerKeys, or are "system" for volume.
TEST_F(Handler, SuccessfulCommandsReportTelemetryOnly) {
  media->set_sessions({session("s")});
  media->set_command_script([](std::string_view, const MediaCommand&, bool) {
    return std::expected<PlayerKeys, MediaError>(PlayerKeys{"spotify", "native"});
  });
  auto phone = authenticated_phone();
  auto telemetry = shared->telemetry.subscribe();
  EXPECT_TRUE(exchange(*phone, R"({"type":"command","action":"skip","session_id":"s","delta_ms":-15000})").empty());
  // Only Skip reports its delta: this seek sends delta_ms 5, and its event has none.
  EXPECT_TRUE(exchange(*phone, R"({"type":"command","action":"seek","session_id":"s","position_ms":1,"delta_ms":5})").empty());
  EXPECT_TRUE(exchange(*phone, R"({"type":"command","action":"set_volume","level":40})").empty());
  struct Expected {
    CommandAction action;
    std::string_view player;
    std::string_view host;
    std::optional<std::int64_t> delta;
  };
  const Expected expected[] = {{CommandAction::Skip, "spotify", "native", -15000},
                               {CommandAction::Seek, "spotify", "native", std::nullopt},
                               {CommandAction::SetVolume, "system", "system", std::nullopt}};
  for (const auto& e : expected) {
    auto event = telemetry.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind,
              TelemetryEvent::Kind(ControlSucceededEvent{e.action, e.player, e.host, e.delta, "accepted"}));
  }
  // Exactly three events were published, one for each command.
  EXPECT_FALSE(telemetry.try_recv());
  // level 40 is divided by 100 to give 0.4.
  EXPECT_FLOAT_EQ(volume->set_levels().back(), 0.4f);
}

TEST_F(Handler, ControlLockSerialisesTwoPhones) {
  media->set_sessions({session("s")});
  media->set_active_session_id("s");
  auto first = authenticated_phone("dev-1");
  auto second = authenticated_phone("dev-2");
  // block makes run_command_with wait until release(). wait_entered(1) confirms that the first
  // phone's command is inside it, holding control_lock.
  auto gate = media->block("run_command_with");

  // co_spawn is used instead of send because send would block the test thread until the command
  // finished.
  auto a = boost::asio::co_spawn(rt.executor(),
                                 handle_client_message(shared, first->state, first->writer,
                                                       R"({"type":"command","action":"pause"})"),
                                 boost::asio::use_future);
  ASSERT_TRUE(gate->wait_entered(1));
  auto b = boost::asio::co_spawn(rt.executor(),
                                 handle_client_message(shared, second->state, second->writer,
                                                       R"({"type":"command","action":"set_volume"})"),
                                 boost::asio::use_future);
  // The second phone waits for the lock, even for a command that fails its checks.
  EXPECT_TRUE(pordavix::test::wait_until([&] { return shared->control_lock.waiter_count() != 0; }));
  EXPECT_EQ(shared->control_lock.waiter_count(), 1u);
  EXPECT_TRUE(second->writer.texts().empty());
  gate->release();
  a.get();
  b.get();
  // After the release the second phone gets its error, only the first command reached the backend,
  // and the lock is free.
  EXPECT_EQ(second->writer.take().at(0)["message"], "set_volume requires level");
  EXPECT_EQ(media->calls_of("run_command_with").size(), 1u);
  EXPECT_FALSE(shared->control_lock.is_locked());
}

TEST_F(Handler, SelectSessionLogsThePreviousChoice) {
  auto phone = authenticated_phone();
  base::log::ScopedCapture capture;
  // select_session is accepted silently even though the media backend has no session named A.
  EXPECT_TRUE(exchange(*phone, R"({"type":"select_session","session_id":"A"})").empty());
  EXPECT_TRUE(exchange(*phone, R"({"type":"select_session","session_id":"B"})").empty());
  EXPECT_EQ(phone->state.selected_session_id, "B");
  const auto logged = capture->with_message("playback trace");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, base::log::Level::Info);
  // The first selection logs "auto" as previous_sid because nothing was selected before. The ids
  // are logged through short_session_id.
  EXPECT_EQ(logged[0].fields.dump(), R"({"component":"playback","event":"player_selected","sid":")" +
                                        base::short_session_id("A") + R"(","previous_sid":"auto"})");
  EXPECT_EQ(logged[1].fields["previous_sid"], base::short_session_id("A"));
  EXPECT_EQ(logged[1].fields["sid"], base::short_session_id("B"));
}

// enable_player_selection answers with a state listing both sessions, including the unavailable
// one that the hello snapshot leaves out.
TEST_F(Handler, PlayerSelectionAndPlaySession) {
  media->set_sessions({session("a"), session("gone", false)});
  auto phone = authenticated_phone();
  auto frames = exchange(*phone, R"({"type":"enable_player_selection"})");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "state");
  EXPECT_EQ(frames[0]["sessions"].size(), 2u);
  EXPECT_TRUE(phone->state.player_selection);

  // play_session is answered with a playback_result that echoes the request_id.
  frames = exchange(*phone, R"({"type":"play_session","request_id":"r1","session_id":"a"})");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "playback_result");
  EXPECT_EQ(frames[0]["request_id"], "r1");
}

// error_code_for maps a failure text to a code. A platform error whose text is "not supported"
// counts as unsupported, the other platform errors as platform, and unknown or empty texts as
// other.
TEST(HandlerRules, ErrorCodeFor) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"session not found: x", "session_not_found"},
      {"no active session", "no_active_session"},
      {"command not supported by this session", "unsupported"},
      {"seek requires position_ms", "missing_argument"},
      {"media task panicked", "task_panicked"},
      {"volume task panicked", "task_panicked"},
      {"platform error: gone", "platform"},
      {"platform error: not supported", "unsupported"},
      {"selected player is unavailable", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_for(c.text), c.code) << c.text;
}

TEST(HandlerRules, PlanCommand) {
  auto command = [](CommandAction a) {
    ClientMessage::Command c;
    c.action = a;
    return c;
  };
  // position_ms is unsigned and the media Seek is signed, so the u64 maximum is clamped to the i64
  // maximum.
  auto seek = command(CommandAction::Seek);
  seek.position_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(plan_command(seek, "s"),
            CommandWork(MediaWork{"s", MediaCommand::Seek{std::numeric_limits<std::int64_t>::max()}}));
  auto repeat = command(CommandAction::SetRepeat);
  repeat.mode = RepeatMode::One;
  // level does not matter for SetRepeat, and volume work ignores the message's session_id.
  repeat.level = 5;
  EXPECT_EQ(plan_command(repeat, "s"), CommandWork(MediaWork{"s", MediaCommand::SetRepeat{RepeatMode::One}}));
  auto vol = command(CommandAction::SetVolume);
  vol.level = 255;
  vol.session_id = "ignored";
  // level 255 is clamped to 1.0, and 33 becomes 0.33.
  EXPECT_EQ(plan_command(vol, std::nullopt), CommandWork(VolumeWork{1.0f}));
  vol.level = 33;
  EXPECT_EQ(plan_command(vol, std::nullopt), CommandWork(VolumeWork{33.0f / 100.0f}));
  // With no message session, no selection and no active session, no session is chosen.
  EXPECT_EQ(choose_command_session(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(choose_command_session(std::nullopt, "sel", "act"), "sel");
  EXPECT_EQ(choose_command_session("msg", "sel", "act"), "msg");
}

// Every action: its work with its argument; a media action without a session fails on that
// first, then on its missing argument; volume and mute need no session.
TEST(HandlerRules, PlanCommandForEveryAction) {
  struct Case {
    CommandAction action;
    // work is the plan for the full command with session "s".
    CommandWork work;                  // with the argument below and session "s"
    const char* missing_argument;      // the error without it, or null when there is none
  };
  const Case cases[] = {
      {CommandAction::Play, MediaWork{"s", MediaCommand::Play{}}, nullptr},
      {CommandAction::Pause, MediaWork{"s", MediaCommand::Pause{}}, nullptr},
      {CommandAction::Stop, MediaWork{"s", MediaCommand::Stop{}}, nullptr},
      {CommandAction::Toggle, MediaWork{"s", MediaCommand::Toggle{}}, nullptr},
      {CommandAction::Next, MediaWork{"s", MediaCommand::Next{}}, nullptr},
      {CommandAction::Previous, MediaWork{"s", MediaCommand::Previous{}}, nullptr},
      {CommandAction::Seek, MediaWork{"s", MediaCommand::Seek{7}}, "seek requires position_ms"},
      {CommandAction::Skip, MediaWork{"s", MediaCommand::Skip{-5}}, "skip requires delta_ms"},
      {CommandAction::SetShuffle, MediaWork{"s", MediaCommand::SetShuffle{true}}, "set_shuffle requires enabled"},
      {CommandAction::SetRepeat, MediaWork{"s", MediaCommand::SetRepeat{RepeatMode::All}}, "set_repeat requires mode"},
      {CommandAction::SetVolume, VolumeWork{0.5f}, "set_volume requires level"},
      {CommandAction::SetMute, MuteWork{true}, "set_mute requires muted"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags each failure with the action's wire name.
    SCOPED_TRACE(std::string(command_action_wire(c.action)));
    ClientMessage::Command bare;
    bare.action = c.action;
    // full copies bare and then sets every argument, so each action finds the one it needs.
    ClientMessage::Command full = bare;
    full.position_ms = 7;
    full.delta_ms = -5;
    full.enabled = true;
    full.mode = RepeatMode::All;
    full.level = 50;
    full.muted = true;
    EXPECT_EQ(plan_command(full, "s"), c.work);
    const bool media = std::holds_alternative<MediaWork>(c.work);
    if (media) {
      // For a media action the session is checked before the argument, so the bare command fails
      // with no active session.
      EXPECT_EQ(plan_command(bare, std::nullopt), std::unexpected(std::string("no active session")));
    } else {
      // Volume and mute work is planned the same with or without a session.
      EXPECT_EQ(plan_command(full, std::nullopt), c.work);
    }
    if (c.missing_argument) {
      EXPECT_EQ(plan_command(bare, "s"), std::unexpected(std::string(c.missing_argument)));
    }
  }
}

}  // namespace
}  // namespace pordavix::core::testing

namespace pordavix::core::testing {
namespace {

// build_telemetry_event copies the phone's details into an event and cuts long texts: the model to
// 200, the os version to 80 and the app version to 50.
TEST(PhoneTelemetry, EventsCarryAnAnonymousIdAndCutTexts) {
  std::string name;
  for (int i = 0; i < 150; ++i) name += "\xC3\xA9";  // 150 two-byte characters
  TelemetryPhone phone{"dev-1", ClientPlatform::Ios, ClientInfo{std::string(90, 'o'), std::string(60, 'a')}, name};
  auto event = build_telemetry_event(phone, MobileConnectedEvent{true}, 1234);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_name(), "mobile_connected");
  EXPECT_EQ(event->occurred_at, 1234u);
  EXPECT_EQ(event->mobile_platform, ClientPlatform::Ios);
  // The 150 two-byte characters are 300 bytes. The expected model is their first 200 bytes, which
  // is 100 whole characters.
  EXPECT_EQ(event->mobile_model, name.substr(0, 200));
  EXPECT_EQ(event->mobile_os_version, std::string(80, 'o'));
  EXPECT_EQ(event->mobile_app_version, std::string(50, 'a'));
  // event_id is 36 characters with '4' at index 14, the form of a version 4 UUID, and each build
  // gets a new one.
  EXPECT_EQ(event->event_id.size(), 36u);
  EXPECT_EQ(event->event_id[14], '4');
  EXPECT_NE(build_telemetry_event(phone, MobileConnectedEvent{true}, 1234)->event_id, event->event_id);

  // The mobile id: 64 lower-case hex digits, the same for one device everywhere, not its plain hash.
  EXPECT_EQ(event->mobile_id, hash_mobile_id("dev-1"));
  EXPECT_EQ(event->mobile_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(event->mobile_id.size(), 64u);
  EXPECT_NE(event->mobile_id, base::sha256_hex("dev-1"));
  EXPECT_NE(hash_mobile_id("dev-2"), event->mobile_id);

  // Without a platform or a device id there is no event; without client_info the texts are empty.
  EXPECT_FALSE(build_telemetry_event(TelemetryPhone{"dev-1", std::nullopt, {}, "n"}, MobileConnectedEvent{}, 1));
  EXPECT_FALSE(build_telemetry_event(TelemetryPhone{std::nullopt, ClientPlatform::Android, {}, "n"},
                                     MobileConnectedEvent{}, 1));
  auto bare = build_telemetry_event(TelemetryPhone{"d", ClientPlatform::Android, {}, std::nullopt},
                                    ControlSucceededEvent{CommandAction::Play, "unknown", "unknown", std::nullopt, "accepted"}, 1);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->event_name(), "control_succeeded");
  EXPECT_EQ(bare->mobile_os_version, "");
  EXPECT_EQ(bare->mobile_model, "");
}

// The device was stored without a platform and the hello sends none, so the connection has no
// platform. The command runs, but no telemetry event is published.
TEST_F(Handler, CommandsWithoutAPlatformSendNoTelemetry) {
  media->set_sessions({session("s")});
  media->set_active_session_id("s");
  const auto token = pair_device("dev-9", "Stored", std::nullopt);
  auto phone = connect();
  auto telemetry = shared->telemetry.subscribe();
  send(*phone, hello_json(token));
  phone->writer.take();
  EXPECT_TRUE(exchange(*phone, R"({"type":"command","action":"pause"})").empty());
  EXPECT_EQ(media->calls_of("run_command_with").size(), 1u);
  EXPECT_FALSE(telemetry.try_recv());
}

}  // namespace
}  // namespace pordavix::core::testing
