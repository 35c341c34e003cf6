// link: pordavix_core_server
// The agent start with stand-in backends: the configuration saved at once, the thread failures,
// the port binding modes with their log events, the remembered port, mDNS and Bluetooth
// outcomes, and the exit steps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <future>
#include <set>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/agent.hpp"
#include "base/thread.hpp"
#include "core/media/fake_media_backend.hpp"
#include "core/volume/fake_volume_backend.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace pordavix;
using namespace pordavix::core;
namespace fs = std::filesystem;

namespace {

// A port held by another program.
struct PortHolder {
  int fd = -1;
  std::uint16_t port = 0;
  // Binds to port 0 and ignores the results of bind and listen; the port read back is the one the
  // system chose. The destructor closes whatever fd holds at that time, so a test may close the
  // socket early and put a fresh one in its place.
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PortHolder() { ::close(fd); }
};

// The exit steps, then the wait until the listener is closed: the accept loop lets go of its
// shutdown receiver when it closes it.
void exit_and_free_port(AgentHandle& handle) {
  agent_exit_steps(handle);
  // Waiting for the receiver count to reach 0 makes sure the listening socket is closed before a
  // following start tries to bind the same port.
  EXPECT_TRUE(test::wait_until([&] { return handle.server.shutdown.receiver_count() == 0; }))
      << "the listener stayed open";
}

class AgentStart : public ::testing::Test {
 protected:
  // Each call takes a new temporary folder and rebuilds services. The lambdas capture this, so the
  // counters and error settings a test changes before start() decide how each service behaves.
  void SetUp() override {
    dir = temp_dirs_.emplace_back("pdx-agent").path();
    path = dir / "Pordavix" / "config.json";
    // media is a weak_ptr to the backend made here, so a test can check with expired() that a
    // failed start released it.
    services.start_media = [this]() -> std::expected<std::shared_ptr<MediaBackend>, std::string> {
      auto m = std::make_shared<FakeMediaBackend>();
      media = m;
      return m;
    };
    services.start_volume = []() -> std::expected<std::shared_ptr<VolumeBackend>, std::string> {
      return std::make_shared<FakeVolumeBackend>();
    };
    // Registrations and listeners without a responder or sockets behind them.
    services.advertise = [this](std::string name, std::uint16_t port,
                                std::string device_id) -> std::expected<DiscoveryRegistration, std::string> {
      if (mdns_error) return std::unexpected(*mdns_error);
      // The full name joins name, port and device id with '|', so a test can rebuild it and check
      // what the agent advertised.
      return DiscoveryRegistration(nullptr, fmt::format("{}|{}|{}", name, port, device_id));
    };
    services.stop_advertising = [this](const DiscoveryRegistration&) { ++stopped_ads; };
    services.start_bluetooth = [this](std::string, std::uint16_t port,
                                      BluetoothRuntime) -> std::expected<BluetoothListener, std::string> {
      ++bluetooth_starts;
      bluetooth_port = port;
      if (bluetooth_error) return std::unexpected(*bluetooth_error);
      // The listener carries a real named thread that ends at once, so it holds a joinable thread
      // like a working listener would.
      auto idle = base::spawn_named("bt-test", 0, [] {});
      return BluetoothListener(nullptr, nullptr, nullptr, std::move(*idle));
    };
    services.stop_bluetooth = [this](BluetoothListener&) { ++stopped_bluetooth; };
    services.spawn_fanout = [this](std::shared_ptr<AgentShared>, base::Receiver<MediaEvent>,
                                   base::Receiver<VolumeState>) { ++fanouts; };
  }

  // ASSERT_TRUE in a void helper ends only the helper, not the calling test.
  void write_config(const Config& c) { ASSERT_TRUE(c.save(path)); }

  // start_agent_blocking reads path and uses this fixture's services and runtime; a test changes
  // path or services before calling it.
  std::expected<AgentStarted, std::string> start() { return start_agent_blocking(path, services, rt); }

  base::Runtime rt{2, 2};
  // A test that starts over calls SetUp again and gets a fresh folder; all go at the end.
  std::deque<pordavix::test::TempDir> temp_dirs_;
  fs::path dir, path;
  AgentServices services;
  std::weak_ptr<FakeMediaBackend> media;
  std::optional<std::string> mdns_error, bluetooth_error;
  std::uint16_t bluetooth_port = 0;
  int bluetooth_starts = 0, stopped_ads = 0, stopped_bluetooth = 0, fanouts = 0;
};

// Copies the fields as ordered_json, so dump keeps the order in which they were logged.
nlohmann::ordered_json fields_of(const base::log::CapturedEvent& e) { return e.fields; }

}  // namespace

TEST_F(AgentStart, NoFileStartsWithDefaultsSavedAtOnceAndAnAutomaticPort) {
  base::log::ScopedCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto& h = started->handle;
  // With no file there is neither a fixed nor a remembered port, so the system chooses the port
  // (attempted_port 0), and that port is saved as last_auto_port at once.
  EXPECT_NE(h.port(), 0);
  EXPECT_TRUE(h.server.local_addr.address().is_unspecified());
  const Config file = Config::load(path);
  EXPECT_EQ(file.device_id, h.shared->config.lock()->device_id);
  EXPECT_EQ(file.last_auto_port, h.port());
  EXPECT_EQ(fanouts, 1);
  ASSERT_TRUE(h.advertisement);
  EXPECT_EQ(h.advertisement->full_name, fmt::format("{}|{}|{}", file.computer_name, h.port(), file.device_id));
  // start_bluetooth is not called when Bluetooth is not enabled in the configuration, which the
  // defaults give here.
  EXPECT_EQ(bluetooth_starts, 0);
  EXPECT_FALSE(h.bluetooth_error);

  auto attempts = logs->with_message("starting WebSocket port binding");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].fields["selection"], "automatic_initial");
  EXPECT_EQ(attempts[0].fields["attempted_port"], 0);
  // The binding events are logged inside a port_startup span whose fields carry the requested port
  // and the remembered one, both 0 here.
  EXPECT_EQ(attempts[0].span_names, std::vector<std::string>{"port_startup"});
  EXPECT_EQ(attempts[0].span_fields["component"], "port_startup");
  EXPECT_EQ(attempts[0].span_fields["process_id"], ::getpid());
  EXPECT_EQ(attempts[0].span_fields["requested_port"], 0);
  EXPECT_EQ(attempts[0].span_fields["previous_port"], 0);
  auto ok = logs->with_message("WebSocket port binding succeeded");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].fields["actual_port"], h.port());
  auto saved = logs->with_message("automatic port persistence completed");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].fields["outcome"], "saved");
  EXPECT_EQ(saved[0].span_names, std::vector<std::string>{"port_startup"});

  // The exit steps stop the advertisement once; no Bluetooth listener ran, so stopped_bluetooth
  // stays 0.
  agent_exit_steps(h);
  EXPECT_EQ(stopped_ads, 1);
  EXPECT_EQ(stopped_bluetooth, 0);
}

TEST_F(AgentStart, AnAutomaticPortIsReusedOnTheNextStart) {
  std::uint16_t first = 0;
  {
    auto started = start();
    ASSERT_TRUE(started);
    // The first start saves its system-chosen port as last_auto_port. The second start tries that
    // port first (automatic_reuse) and gets it back, which needs the first listener to be closed.
    first = started->handle.port();
    exit_and_free_port(started->handle);
  }
  base::log::ScopedCapture logs;
  auto again = start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->handle.port(), first);
  EXPECT_TRUE(again->handle.advertisement);
  auto attempts = logs->with_message("starting WebSocket port binding");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].fields["selection"], "automatic_reuse");
  EXPECT_EQ(attempts[0].span_fields["previous_port"], first);
}

// A phone's connection that the agent closed first: its side of it waits in TIME_WAIT on the
// phone port, as after a restart of the program.
void leave_a_closed_connection(std::uint16_t port) {
  const int fd = test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x\r\n\r\n", 5), 5);  // not an upgrade request: the agent hangs up
  char buf[64];
  // Reading until read returns 0 or fails waits for the agent's close, so the agent's side is the
  // one that closed first.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

TEST_F(AgentStart, ARestartRightAfterAPhoneLeftKeepsThePort) {
  // The probe finds a free port number and then gives it up. A fresh socket goes into fd so the
  // destructor still has something to close.
  PortHolder probe;
  const std::uint16_t fixed_port = probe.port;
  ::close(probe.fd);
  probe.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Both a fixed port and an automatic one remembered from the first round must bind again right
  // after the restart, with no failed-bind event.
  for (const std::uint16_t configured : {fixed_port, std::uint16_t{0}}) {
    SCOPED_TRACE(configured == 0 ? "automatic" : "fixed");
    // Calling SetUp again gives each round a fresh folder and fresh services; the earlier folders
    // stay until the fixture ends.
    SetUp();
    Config c = Config::defaults();
    c.port = configured;
    write_config(c);
    std::uint16_t first = 0;
    {
      auto started = start();
      ASSERT_TRUE(started) << started.error();
      first = started->handle.port();
      leave_a_closed_connection(first);
      exit_and_free_port(started->handle);
    }
    base::log::ScopedCapture logs;
    auto again = start();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->handle.port(), first);
    EXPECT_TRUE(logs->with_message("WebSocket port binding failed").empty());
  }
  // Another program's listener on the port still fails the start with the system's text.
  PortHolder other;
  SetUp();
  Config c = Config::defaults();
  c.port = other.port;
  write_config(c);
  auto refused = start();
  ASSERT_FALSE(refused);
  // The expected text is the system's message followed by the errno value in parentheses.
  EXPECT_EQ(refused.error(), fmt::format("Address already in use (os error {})", EADDRINUSE));
}

// A remembered port held by another listener is tried first (automatic_reuse) and fails with a
// warning marked fallback. The start then binds port 0 (automatic_fallback) and saves the new
// port.
TEST_F(AgentStart, ARememberedPortInUseFallsBackToAnyPort) {
  PortHolder other;
  Config c = Config::defaults();
  c.last_auto_port = other.port;
  write_config(c);
  base::log::ScopedCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_NE(started->handle.port(), other.port);
  EXPECT_EQ(Config::load(path).last_auto_port, started->handle.port());

  auto failed = logs->with_message("WebSocket port binding failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::Level::Warn);
  // Comparing the dumped ordered_json checks the order of the fields as well as their values.
  EXPECT_EQ(fields_of(failed[0]).dump(),
            nlohmann::ordered_json({{"event", "bind_failed"},
                                    {"attempted_port", other.port},
                                    {"selection", "automatic_reuse"},
                                    {"error_kind", "AddrInUse"},
                                    {"os_error", EADDRINUSE},
                                    {"fallback", true}})
                .dump());
  auto attempts = logs->with_message("starting WebSocket port binding");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].fields["selection"], "automatic_fallback");
  EXPECT_EQ(attempts[1].fields["attempted_port"], 0);
  EXPECT_EQ(logs->with_message("WebSocket port binding succeeded")[0].fields["selection"], "automatic_fallback");
  EXPECT_EQ(logs->with_message("automatic port persistence completed").size(), 1u);
}

TEST_F(AgentStart, AFixedPortInUseFailsTheStart) {
  PortHolder other;
  Config c = Config::defaults();
  c.port = other.port;
  // 4242 is only a remembered port to watch; it must survive the failed start unchanged in the
  // file.
  c.last_auto_port = 4242;
  write_config(c);
  base::log::ScopedCapture logs;
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), fmt::format("Address already in use (os error {})", EADDRINUSE));
  auto failed = logs->with_message("WebSocket port binding failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["selection"], "fixed");
  EXPECT_EQ(failed[0].fields["fallback"], false);
  EXPECT_TRUE(logs->with_message("automatic port persistence skipped").empty());
  EXPECT_TRUE(logs->with_message("Could not save automatic port").empty());
  // Everything built was released; the configuration stays saved.
  EXPECT_TRUE(media.expired());
  EXPECT_EQ(fanouts, 0);
  EXPECT_EQ(Config::load(path).last_auto_port, 4242);
}

TEST_F(AgentStart, AFixedPortLeavesTheRememberedPortAlone) {
  PortHolder probe;
  const auto port = probe.port;
  ::close(probe.fd);
  probe.fd = ::socket(AF_INET, SOCK_STREAM, 0);  // released; the holder closes a fresh socket
  Config c = Config::defaults();
  c.port = port;
  c.last_auto_port = 4242;
  write_config(c);
  base::log::ScopedCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->handle.port(), port);
  // A fixed port does not overwrite last_auto_port, and the persistence step logs a skip with
  // reason fixed_port instead.
  EXPECT_EQ(Config::load(path).last_auto_port, 4242);
  auto skipped = logs->with_message("automatic port persistence skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["reason"], "fixed_port");
  EXPECT_EQ(skipped[0].fields["outcome"], "skipped");
  EXPECT_EQ(logs->with_message("starting WebSocket port binding")[0].fields["selection"], "fixed");
}

TEST_F(AgentStart, ARememberedPortOfZeroCountsAsNone) {
  Config c = Config::defaults();
  // 0 in last_auto_port means no remembered port, so the first attempt is automatic_initial rather
  // than a reuse of port 0.
  c.last_auto_port = 0;
  write_config(c);
  base::log::ScopedCapture logs;
  ASSERT_TRUE(start());
  EXPECT_EQ(logs->with_message("starting WebSocket port binding")[0].fields["selection"], "automatic_initial");
}

TEST_F(AgentStart, AnUnsavableFolderOnlyWarns) {
  // A regular file named blocker sits where the configuration folder would be, so the save fails
  // with NotADirectory. The start still succeeds and keeps the chosen port in memory.
  std::ofstream(dir / "blocker") << "x";
  path = dir / "blocker" / "config.json";
  base::log::ScopedCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto warn = logs->with_message("Could not save automatic port");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].fields["outcome"], "failed");
  EXPECT_EQ(warn[0].fields["error_kind"], "NotADirectory");
  EXPECT_EQ(started->handle.shared->config.lock()->last_auto_port, started->handle.port());
}

TEST_F(AgentStart, AnInvalidFileIsKeptAsideBeforeTheDefaultsReplaceIt) {
  fs::create_directories(path.parent_path());
  // Truncated JSON: the start moves it to a config.json.invalid- name with its content unchanged
  // and saves fresh defaults in its place.
  std::ofstream(path) << "{\"device_id\": \"old\", \"paired_devices\": [";
  auto started = start();
  ASSERT_TRUE(started);
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename().string().starts_with("config.json.invalid-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"device_id\": \"old\", \"paired_devices\": [");
  EXPECT_NE(Config::load(path).device_id, "old");
}

// A file that someone else could have put there (another user's, or a link to one) would decide
// which phones are trusted, and an enormous one would hold the start: each is kept aside like an
// unreadable file, with a warning, and the start goes on with the defaults. A link is kept aside
// itself: what it leads to is neither moved nor changed.
TEST_F(AgentStart, AFileNotTheUsersOwnOrTooLargeIsKeptAsideAndTheDefaultsUsed) {
  Config planted = Config::defaults();
  planted.device_id = "planted";
  // A paired device in the planted file shows whether its contents were used: the started
  // configuration must have none.
  planted.paired_devices.push_back({"attacker-phone", "Phone", std::string(64, 'a'), 1, std::nullopt, std::nullopt});
  const std::string text = planted.to_file_text();
  // Leading spaces pad the valid text to one byte over kConfigFileMaxBytes, so only its size, not
  // its JSON, can get it rejected.
  const std::string too_large = std::string(kConfigFileMaxBytes + 1 - text.size(), ' ') + text;
  // chown to 4242 needs privilege. The geteuid check also makes sure the new owner differs from
  // the test's own user, or else the file would still count as the user's own.
  const auto chown_away = [](const fs::path& p) { return ::chown(p.c_str(), 4242, 4242) == 0 && ::geteuid() != 4242; };
  struct Case {
    const char* what;
    std::string reason;
    std::function<bool(const fs::path& path, const fs::path& elsewhere)> plant;  // false: chown refused
  };
  const std::vector<Case> cases = {
      {"owned by another user", "owned by another user",
       [&](const fs::path& p, const fs::path&) {
         test::write_file(p, text);
         return chown_away(p);
       }},
      {"a symbolic link to another user's file", "owned by another user",
       [&](const fs::path& p, const fs::path& elsewhere) {
         test::write_file(elsewhere, text);
         fs::create_symlink(elsewhere, p);
         return chown_away(elsewhere);
       }},
      {"a symbolic link to a file over the limit", "larger than 16 MiB",
       [&](const fs::path& p, const fs::path& elsewhere) {
         test::write_file(elsewhere, too_large);
         fs::create_symlink(elsewhere, p);
         return true;
       }},
      {"larger than the limit", "larger than 16 MiB",
       [&](const fs::path& p, const fs::path&) {
         test::write_file(p, too_large);
         return true;
       }},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fs::create_directories(path.parent_path());
    const fs::path elsewhere = dir / "elsewhere.json";
    // Cases whose chown is refused are collected and reported by one skip at the end, so the other
    // cases still run.
    if (!c.plant(path, elsewhere)) {
      skipped += fmt::format(" [{}]", c.what);
      continue;
    }
    // The text is read before the start, from the link's target when there is one, so the test can
    // check afterwards that the target was left unchanged.
    const std::string planted_text = test::read_file(fs::exists(elsewhere) ? elsewhere : path);
    base::log::ScopedCapture logs;
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    {
      const auto config = started->handle.shared->config.lock();
      EXPECT_NE(config->device_id, "planted");
      EXPECT_TRUE(config->paired_devices.empty());
    }
    const auto warned = logs->with_message("configuration file could not be read; kept aside and replaced by defaults");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::log::Level::Warn);
    EXPECT_EQ(warned[0].fields["reason"], c.reason);
    const fs::path kept = warned[0].fields["kept_as"].get<std::string>();
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept)));
    // The kept-aside entry is a symbolic link exactly in the link cases, since elsewhere is only
    // created there, and it still points to the same target.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(kept)), fs::exists(elsewhere));
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(fs::read_symlink(kept), elsewhere);
      EXPECT_TRUE(test::read_file(elsewhere) == planted_text) << "the link's target is left alone";
    }
    // The defaults were saved in the file's place, as the user's own regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(Config::load(path).device_id, started->handle.shared->config.lock()->device_id);
    agent_exit_steps(started->handle);
  }
  if (!skipped.empty())
    GTEST_SKIP() << "changing a file's owner is refused here (it needs root); not run:" << skipped;
}

// A dotfile manager's link to the user's own file: the start reads the phones and the PC's id
// through it, and its save at once updates the file and keeps the link. A link whose file does
// not exist yet starts with the defaults, saved where the link leads.
TEST_F(AgentStart, ASymbolicLinkToTheUsersOwnFileIsFollowedAndKept) {
  fs::create_directories(path.parent_path());
  const fs::path target = dir / "dotfiles" / "pordavix.json";
  fs::create_directories(target.parent_path());
  Config own = Config::defaults();
  own.device_id = "own-pc";
  own.paired_devices.push_back({"own-phone", "Phone", std::string(64, 'b'), 1, std::nullopt, std::nullopt});
  ASSERT_TRUE(own.save(target));
  fs::create_symlink(target, path);
  {
    base::log::ScopedCapture logs;
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(logs->with_message("configuration file could not be read; kept aside and replaced by defaults").empty());
    // Copying the configuration out of the locked guard releases the lock before the comparisons.
    const Config config = *started->handle.shared->config.lock();
    EXPECT_EQ(config.device_id, "own-pc");
    EXPECT_EQ(config.paired_devices, own.paired_devices);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), target);
    EXPECT_EQ(Config::load(target), config) << "the start's save went to the link's file";
    agent_exit_steps(started->handle);
  }

  // With its target removed the link dangles. The start must write the defaults to the target
  // through the link rather than replace the link.
  fs::remove(target);
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(Config::load(target).device_id, started->handle.shared->config.lock()->device_id);
  EXPECT_NE(started->handle.shared->config.lock()->device_id, "own-pc");
  agent_exit_steps(started->handle);
}

TEST_F(AgentStart, AFileThatCanNeitherBeReadNorKeptAsideIsLeftAndFailsTheStart) {
  // Every name the file could be kept under is taken: saving the defaults would destroy the only
  // copy of the paired phones.
  constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
  // The manual clock makes the kept-aside names predictable: .invalid-<time> first, then
  // .invalid-<time>-<n>. The loop takes the first name and those with n from 1 to 99.
  services.clock = std::make_shared<base::ManualClock>(kNow);
  fs::create_directories(path.parent_path());
  const std::string broken = "{\"paired_devices\": [{\"device_id\": \"kept\"";
  std::ofstream(path) << broken;
  for (int n = 0; n < 100; ++n) {
    fs::path taken = path;
    taken += n == 0 ? fmt::format(".invalid-{}", kNow) : fmt::format(".invalid-{}-{}", kNow, n);
    std::ofstream(taken) << "taken";
  }
  auto started = start();
  ASSERT_FALSE(started);
  // The error names the configuration path, the broken file is left byte for byte, and no media
  // backend is left alive.
  EXPECT_NE(started.error().find(path.string()), std::string::npos) << started.error();
  std::ifstream in(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), broken);
  EXPECT_TRUE(media.expired());
}

TEST_F(AgentStart, TheStartTidiesInterruptedSavesAndIsNotHeldByAFifo) {
  fs::create_directories(path.parent_path());
  const fs::path folder = path.parent_path();
  // Two leftover temporary files whose suffix is twelve hexadecimal characters; the start must
  // remove them.
  for (const char* name : {"config.json.tmp-0123456789ab", "config.json.tmp-ffffffffffff"})
    std::ofstream(folder / name) << "{\"paired_devices\": []}";
  // Not the names of this file's temporary files: left alone.
  for (const char* name : {"config.json.tmp-notours", "other.json.tmp-0123456789ab"}) std::ofstream(folder / name) << "x";
  // Opening a FIFO for reading blocks until a writer comes, so a start that opens the path that
  // way would hang.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  // Running the start on another thread lets the test bound the wait at 20 s instead of hanging.
  auto starting = std::async(std::launch::async, [this] { return start(); });
  const bool in_time = starting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!in_time) {
    // Let a start that waits on the FIFO go on, so that the test ends.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(in_time) << "the start waited for a writer on the FIFO";
  auto started = starting.get();
  ASSERT_TRUE(started) << started.error();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_FALSE(names.contains("config.json.tmp-0123456789ab"));
  EXPECT_FALSE(names.contains("config.json.tmp-ffffffffffff"));
  EXPECT_TRUE(names.contains("config.json.tmp-notours"));
  EXPECT_TRUE(names.contains("other.json.tmp-0123456789ab"));
  EXPECT_TRUE(fs::is_regular_file(path));  // the FIFO was kept aside and the defaults saved
}

TEST_F(AgentStart, ThreadFailuresEndTheStartWithTheirTexts) {
  services.start_media = []() -> std::expected<std::shared_ptr<MediaBackend>, std::string> {
    return std::unexpected(std::string("platform error: media thread exited before starting"));
  };
  auto r1 = start();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "platform error: media thread exited before starting");
  EXPECT_TRUE(fs::exists(path)) << "the configuration was saved before";

  // A volume failure releases the media side that was already running.
  SetUp();
  services.start_volume = []() -> std::expected<std::shared_ptr<VolumeBackend>, std::string> {
    return std::unexpected(std::string("platform error: Class not registered (0x80040154)"));
  };
  auto r2 = start();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "platform error: Class not registered (0x80040154)");
  EXPECT_TRUE(media.expired());

  SetUp();
  services.start_volume = []() -> std::expected<std::shared_ptr<VolumeBackend>, std::string> {
    auto v = std::make_shared<FakeVolumeBackend>();
    (void)v->take_volume_events();
    return v;
  };
  auto r3 = start();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "volume event receiver already taken");
}

TEST_F(AgentStart, MdnsAndBluetoothFailuresDoNotFailTheStart) {
  Config c = Config::defaults();
  // Bluetooth is enabled so that start_bluetooth is called and its error is seen. The mDNS failure
  // is only logged and the Bluetooth one kept on the handle, while the start succeeds.
  c.bluetooth_enabled = true;
  write_config(c);
  mdns_error = "no multicast interface";
  bluetooth_error = "Bluetooth port could not be opened (10050)";
  base::log::ScopedCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->handle.advertisement);
  EXPECT_EQ(started->handle.bluetooth_error, "Bluetooth port could not be opened (10050)");
  EXPECT_FALSE(started->handle.bluetooth);
  auto warn = logs->with_message("mDNS advertisement failed (LAN auto-discovery will not work): no multicast interface");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].target, "pordavix_core::agent");

  // With a working radio the listener runs and the exit steps stop it.
  SetUp();
  mdns_error.reset();
  bluetooth_error.reset();
  write_config(c);
  auto again = start();
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->handle.bluetooth);
  // The Bluetooth listener is given the same port as the WebSocket server.
  EXPECT_EQ(bluetooth_port, again->handle.port());
  agent_exit_steps(again->handle);
  EXPECT_EQ(stopped_bluetooth, 1);
  EXPECT_EQ(stopped_ads, 1);
  // A second exit send does nothing harmful.
  agent_exit_steps(again->handle);
}
