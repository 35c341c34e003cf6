// link: pordavix_core_server
// Which connection gives its place to a newcomer when the places for connections that have not
// said hello are taken: the whole phone link with its own message handling (over fake media and
// volume) on a test clock, and connections that each test leads step by step, waiting for the
// server to count each step before the next one comes and moving the clock in between.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/runtime.hpp"
#include "core/agent.hpp"
#include "core/media/fake_media_backend.hpp"
#include "core/server/fanout.hpp"
#include "core/server/handler.hpp"
#include "core/server/limits.hpp"
#include "core/support/raw_client.hpp"
#include "core/support/slot_progress.hpp"
#include "core/volume/fake_volume_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pordavix::core {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::RawClient;
using test::Stall;
using test::StepWatch;

constexpr const char* kToken = "4f1c2a7d9e3b58c6a0d4e2f7b9c1d3e5a7f9b2c4d6e8f0a1b3c5d7e9f1a2b4c6";
constexpr const char* kIdentify = R"({"type":"identify"})";
// The phone connects from 127.0.0.1; the others from addresses of its network, 127.0.0.0/24.
constexpr const char* kPhone = "127.0.0.1";
// Places for connections that have not said hello in the phone's network.
constexpr std::size_t kPlaces = 8;

std::string hello() {
  return json{{"type", "hello"},   {"device_id", "dev-phone"}, {"device_name", "Pixel"},
              {"token", kToken},   {"protocol_version", 1},   {"platform", "android"}}
      .dump();
}

std::string pair_request() {
  return json{{"type", "pair_request"},
              {"device_id", "dev-new"},
              {"device_name", "Galaxy"},
              {"method", "desktop_approval"},
              {"platform", "android"}}
      .dump();
}

// Holds a hello inside its token check, with the configuration locked, until it is let go.
struct HelloGate {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  bool entered = false;

  void on_checked() {
    std::unique_lock lock(m);
    if (!hold) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  }
  bool wait_entered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, test::kWaitLimit, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    hold = false;
    cv.notify_all();
  }
};

// Whether the server has closed the socket (without waiting).
bool closed_now(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class RoomForNewcomers : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.emplace(2, 4);
    path_ = dir_.path() / "Pordavix" / "config.json";
    Config c = Config::defaults();
    c.computer_name = "Kitchen PC";
    PairedDevice phone;
    phone.device_id = "dev-phone";
    phone.name = "Pixel";
    phone.token_hash = base::sha256_hex(kToken);
    phone.paired_at = 1'700'000'000'000ULL;
    phone.platform = ClientPlatform::Android;
    c.paired_devices.push_back(phone);
    ASSERT_TRUE(c.save(path_));

    AgentServices services = default_agent_services();
    services.start_media = []() -> std::expected<std::shared_ptr<MediaBackend>, std::string> {
      return std::make_shared<FakeMediaBackend>();
    };
    services.start_volume = []() -> std::expected<std::shared_ptr<VolumeBackend>, std::string> {
      return std::make_shared<FakeVolumeBackend>();
    };
    services.advertise = nullptr;
    services.hooks = message_handling_hooks();
    services.hooks.hello_checked = [this] { gate_.on_checked(); };
    services.spawn_fanout = spawn_fanout;
    services.clock = clock_;
    // Only making room closes connections here.
    services.timings.handshake_timeout = 120s;
    auto started = start_agent_blocking(path_, services, *runtime_);
    ASSERT_TRUE(started.has_value()) << started.error();
    agent_.emplace(std::move(*started));
    shared().limits.max_unauthenticated_per_prefix = kPlaces;
  }

  void TearDown() override {
    gate_.release();
    if (agent_) {
      agent_exit_steps(agent_->handle);
      agent_.reset();
    }
    runtime_.reset();
  }

  AgentShared& shared() { return *agent_->handle.shared; }
  std::uint16_t port() const { return agent_->handle.port(); }

  // A connection of the phone's network that goes as far as `stall`, from an address of its own.
  std::unique_ptr<RawClient> stalled(const std::string& source, Stall stall) {
    return test::stalled_connection(shared(), port(), source, stall, watch_, kIdentify);
  }

  // A connection from `source` that goes as far as `stall`, or null when the server refused it
  // at the accept (as it does when the address has spent its allowance).
  std::unique_ptr<RawClient> unless_refused(const std::string& source, Stall stall) {
    const auto before = shared().peers.lock()->next_slot;
    auto c = std::make_unique<RawClient>(port(), source);
    const auto admitted = [&] { return shared().peers.lock()->next_slot > before; };
    EXPECT_TRUE(test::wait_until([&] { return admitted() || closed_now(c->fd); })) << source;
    if (!admitted()) return nullptr;
    switch (stall) {
      case Stall::HalfSent: EXPECT_TRUE(c->send_half_upgrade()); break;
      case Stall::Upgraded:
        EXPECT_TRUE(c->upgrade());
        (void)watch_.seen([&] { return test::counts_connection(shared(), source, Progress::Upgraded); }, source);
        break;
      case Stall::Spoke: EXPECT_TRUE(c->upgrade() && c->send_text(kIdentify) && c->read_until("desktop_info")); break;
    }
    return c;
  }

  // Waits for the server to count the phone's step.
  void phone_reached(Progress p) {
    (void)watch_.seen([&] { return test::counts_connection(shared(), kPhone, p); }, "the phone's step");
  }

  // Whether the server still counts a connection of the phone's that has not said hello.
  bool phone_counted() { return test::counts_connection(shared(), kPhone, Progress::Accepted); }

  // Waits until no connection is left, between the cases of a table.
  void all_gone() {
    ASSERT_TRUE(test::wait_until([&] { return shared().peers.lock()->connections == 0; }));
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::optional<base::Runtime> runtime_;
  test::TempDir dir_{"pdx-room"};
  std::filesystem::path path_;
  std::optional<AgentStarted> agent_;
  HelloGate gate_;
  StepWatch watch_;
};

TEST_F(RoomForNewcomers, TheConnectionThatStalledEarliestInItsWayGoesFirst) {
  // One connection of the phone's address (W) and a flood of its network hold every place; a
  // newcomer of the network needs one. W either came first and waits (a new phone showing the
  // PC's name until its user taps, a paired phone's app slow to say hello), or comes once the
  // flood has stalled and is on its way. A connection that has gone longer than a step's time
  // without a step has stalled: the stalled go first, of those the one that came least far, then
  // the one that stalled first; later messages are no steps.
  struct Case {
    std::string name;
    Stall w;
    bool w_first;  // W came and stopped before the flood; else it comes after, on its way
    bool w_talks;  // W keeps sending messages after its first
    Stall flood;
    bool w_kept;
  };
  const std::vector<Case> cases = {
      {"W spoke and waits; the flood stalled in its upgrade later", Stall::Spoke, true, false, Stall::HalfSent, true},
      {"W upgraded and waits; the flood stalled in its upgrade later", Stall::Upgraded, true, false, Stall::HalfSent,
       true},
      {"W upgraded and waits; the flood upgraded later", Stall::Upgraded, true, false, Stall::Upgraded, false},
      {"W spoke and keeps talking; the flood spoke later", Stall::Spoke, true, true, Stall::Spoke, false},
      {"W upgraded on its way; the flood spoke and stalled", Stall::Upgraded, false, false, Stall::Spoke, true},
      {"W's upgrade on its way; the flood upgraded and stalled", Stall::HalfSent, false, false, Stall::Upgraded, true},
  };
  int case_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawClient> w;
    std::vector<std::unique_ptr<RawClient>> flood;
    const int base = 10 + 10 * case_no++;
    if (c.w_first) {
      w = stalled(kPhone, c.w);
      clock_->advance(2s);
    }
    for (std::size_t i = 0; i + 1 < kPlaces; ++i) {
      flood.push_back(stalled(fmt::format("127.0.0.{}", base + static_cast<int>(i)), c.flood));
      clock_->advance(1ms);
    }
    if (c.w_talks) {
      for (int i = 0; i < 3; ++i) {
        clock_->advance(300ms);
        ASSERT_TRUE(w->send_text(kIdentify) && w->read_until("desktop_info"));
      }
    }
    clock_->advance(shared().limits.step_time);  // the flood has stalled
    if (!c.w_first) {
      w = stalled(kPhone, c.w);
      clock_->advance(1ms);
    }
    ASSERT_EQ(shared().peers.lock()->prefixes["127.0.0.0/24"].unauthenticated, kPlaces);
    // The newcomer is let in, once someone's place is taken from them.
    auto newcomer = stalled(fmt::format("127.0.0.{}", base + 9), Stall::HalfSent);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(phone_counted(), c.w_kept);
    EXPECT_EQ(shared().peers.lock()->prefixes["127.0.0.0/24"].unauthenticated, kPlaces);

    w.reset();
    flood.clear();
    newcomer.reset();
    all_gone();
  }
}

TEST_F(RoomForNewcomers, AConnectionWhoseHelloOrPairingRequestIsBeingHandledKeepsItsPlace) {
  // The phone's message is held in its handling (a hello in its token check, a pairing request
  // at the pairing queue) while time passes, so that it is the connection that stalled longest;
  // meanwhile newcomers of its network fill every place and need one more. Its place is kept,
  // and once the handling goes on the phone gets its answer.
  struct Case {
    std::string name;
    std::string message;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a hello", hello(), "hello_ok"},
      {"a pairing request", pair_request(), "pair_pending"},
  };
  int case_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool is_hello = c.answer == "hello_ok";
    const int base = 10 + 10 * case_no++;
    auto phone = std::make_unique<RawClient>(port());
    ASSERT_TRUE(phone->upgrade());
    phone_reached(Progress::Upgraded);
    clock_->advance(1ms);
    {
      std::optional<decltype(shared().pairing_queue.lock())> queue;
      if (is_hello) {
        std::lock_guard lock(gate_.m);
        gate_.hold = true;
        gate_.entered = false;
      } else {
        queue.emplace(shared().pairing_queue.lock());
      }
      ASSERT_TRUE(phone->send_text(c.message));
      if (is_hello) {
        ASSERT_TRUE(gate_.wait_entered());
      } else {
        // The request waits for the queue, which the test holds, once its step is counted.
        (void)watch_.seen(
            [&] {
              auto t = shared().peers.lock();
              return std::ranges::any_of(t->slots, [](const auto& s) { return s.second.peer == kPhone && s.second.stepping; });
            },
            "the pairing request's step");
      }
      clock_->advance(1s);
      std::vector<std::unique_ptr<RawClient>> others;
      for (std::size_t i = 0; i < kPlaces; ++i) {
        others.push_back(stalled(fmt::format("127.0.0.{}", base + static_cast<int>(i)), Stall::HalfSent));
        clock_->advance(1ms);
      }
      EXPECT_TRUE(phone_counted());
      if (is_hello) gate_.release();
      queue.reset();
      EXPECT_TRUE(phone->read_until(c.answer));
    }
    phone.reset();
    all_gone();
  }
}

TEST_F(RoomForNewcomers, RenewingItsOwnConnectionsCostsAFloodWhatMakingRoomDoes) {
  // A flood from two addresses of the phone's network fills every place but the phone's. While
  // one of the phone's steps is on its way, the flood closes all its connections itself and opens
  // them again, newer than the phone's step, and one more: were renewing free, that one would
  // close the phone's connection, which would then have gone longest without a step. Opening a
  // connection while the network holds half its share takes the address's allowance for making
  // room, which the flood spent filling the places, so it cannot fill them again.
  struct Case {
    std::string name;
    Stall flood;
    bool during_upgrade;  // the flood renews while the phone's upgrade is on its way, else its hello
  };
  const std::vector<Case> cases = {
      {"half-sent upgrades, during the phone's upgrade", Stall::HalfSent, true},
      {"half-sent upgrades, during the phone's hello", Stall::HalfSent, false},
      {"upgrades and one message, during the phone's upgrade", Stall::Spoke, true},
      {"upgrades and one message, during the phone's hello", Stall::Spoke, false},
  };
  int case_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = fmt::format("127.0.0.{}", 10 + 2 * case_no);
    const std::string b = fmt::format("127.0.0.{}", 11 + 2 * case_no);
    ++case_no;
    std::vector<std::unique_ptr<RawClient>> flood;
    const auto open = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        if (auto conn = unless_refused(i % 2 == 0 ? a : b, c.flood)) flood.push_back(std::move(conn));
        clock_->advance(1ms);
      }
    };
    open(kPlaces - 1);
    ASSERT_EQ(flood.size(), kPlaces - 1);
    auto phone = std::make_unique<RawClient>(port());
    phone_reached(Progress::Accepted);
    clock_->advance(1ms);
    const auto renew = [&] {
      flood.clear();
      ASSERT_TRUE(test::wait_until([&] { return shared().peers.lock()->prefixes["127.0.0.0/24"].unauthenticated == 1; }));
      open(kPlaces);
    };
    if (c.during_upgrade) renew();
    ASSERT_TRUE(phone->upgrade());
    phone_reached(Progress::Upgraded);
    clock_->advance(1ms);
    if (!c.during_upgrade) renew();
    EXPECT_TRUE(phone_counted());
    EXPECT_TRUE(phone->send_text(hello()) && phone->read_until("hello_ok"));

    phone.reset();
    flood.clear();
    all_gone();
  }
}

}  // namespace
}  // namespace pordavix::core
