// link: pordavix_core_server
// Which connection gives its place to a newcomer when the places for connections that have not
// said hello are taken: the whole phone link with its own message handling (over fake media and
// volume) on a test clock, and connections that each test leads step by step, waiting for the
// server to count each step before the next one comes and moving the clock in between.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/runtime.hpp"
#include "core/agent.hpp"
#include "core/bluetooth/bridge.hpp"
#include "core/media/fake_media_backend.hpp"
#include "core/server/fanout.hpp"
#include "core/server/handler.hpp"
#include "core/server/limits.hpp"
#include "core/server/pairing.hpp"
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

std::string pair_request(const std::string& device = "dev-new") {
  return json{{"type", "pair_request"},
              {"device_id", device},
              {"device_name", "Galaxy"},
              {"method", "desktop_approval"},
              {"platform", "android"}}
      .dump();
}

// Holds the writes to the peers that a test names, as a phone that stops reading holds them,
// until the test lets them go.
class WriteHold {
 public:
  void arm(const std::string& peer) {
    std::lock_guard lock(m_);
    armed_.insert(peer);
  }
  // The wake-up a write to `peer` waits for, when it is held (null: it goes at once).
  std::shared_ptr<base::Notifier> enter(const std::string& peer) {
    std::lock_guard lock(m_);
    if (!armed_.contains(peer)) return nullptr;
    auto wake = base::Notifier::make();
    waiting_.push_back(wake);
    ++held_[peer];
    cv_.notify_all();
    return wake;
  }
  // Whether a write to `peer` is held (waiting at most the tests' wait limit).
  bool wait_held(const std::string& peer) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, test::kWaitLimit, [&] { return held_[peer] > 0; });
  }
  void release_all() {
    std::vector<std::shared_ptr<base::Notifier>> waiting;
    {
      std::lock_guard lock(m_);
      armed_.clear();
      held_.clear();
      waiting.swap(waiting_);
    }
    for (auto& w : waiting) w->notify();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> armed_;
  std::map<std::string, int> held_;
  std::vector<std::shared_ptr<base::Notifier>> waiting_;
};

boost::asio::awaitable<void> held_write(std::shared_ptr<WriteHold> hold, std::string peer) {
  if (auto wake = hold->enter(peer)) co_await wake->wait();
}

// Holds the agent at one point (a hello inside its token check with the configuration locked, or a
// write of the configuration file, as a slow disk would) until it is let go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  bool entered = false;

  void pass() {
    std::unique_lock lock(m);
    if (!hold) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  }
  void close() {
    std::lock_guard lock(m);
    hold = true;
    entered = false;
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

// The local port of a client socket.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// The state in which the kernel holds the server's end of the connection from `client_port` (as
// /proc/net/tcp gives it: "08" is CLOSE_WAIT, the client's close has reached the server whether or
// not it has read it), or "" once it holds none (the client reset it).
std::string server_end_state(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(local) == server_port && port_of(remote) == client_port) return state;
  }
  return "";
}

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
    c.bluetooth_approved_devices.push_back("dev-phone");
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
    services.hooks.hello_checked = [this] { gate_.pass(); };
    services.hooks.write_begins = [hold = hold_](std::string peer) { return held_write(hold, std::move(peer)); };
    services.hooks.writing_config = [this] { disk_.pass(); };
    services.hooks.reapproval_checked = [this] {
      // The desktop removes the phone between the check and the store.
      if (remove_on_reapproval_)
        std::erase_if(shared().config.lock()->paired_devices,
                      [](const PairedDevice& d) { return d.device_id == "dev-phone"; });
    };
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
    disk_.release();
    hold_->release_all();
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
    EXPECT_TRUE(test::take_steps(shared(), *c, source, stall, watch_, kIdentify)) << source;
    return c;
  }

  // Waits for the server to count the phone's step.
  void phone_reached(Progress p) {
    (void)watch_.seen([&] { return test::counts_connection(shared(), kPhone, p); }, "the phone's step");
  }

  // Whether the server still counts a connection of the phone's that has not said hello.
  bool phone_counted() { return unauthenticated_from(kPhone); }

  // Whether the server counts a connection of `peer` that has not said hello (or that has).
  bool unauthenticated_from(const std::string& peer, bool unauthenticated = true) {
    auto t = shared().peers.lock();
    return std::ranges::any_of(t->slots, [&](const auto& s) {
      return s.second.peer == peer && s.second.unauthenticated == unauthenticated;
    });
  }

  std::string head_request_id() {
    auto queue = shared().pairing_queue.lock();
    return queue->empty() ? std::string() : queue->front().request_id;
  }

  // Waits until no connection is left, between the cases of a table.
  void all_gone() {
    ASSERT_TRUE(test::wait_until([&] { return shared().peers.lock()->connections == 0; }));
  }

  // Waits for an agent event of kind `E` (skipping others); null when none came in time.
  template <class E>
  std::optional<E> next_event() {
    const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
    for (;;) {
      auto e = agent_->events.recv_until(deadline);
      if (!e) return std::nullopt;
      if (const E* found = e->template get_if<E>()) return *found;
    }
  }
  // The agent events up to the first of kind `E` (all that came in time when none did).
  template <class E>
  std::vector<AgentEvent> events_until() {
    std::vector<AgentEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
    while (out.empty() || !out.back().is<E>()) {
      auto e = agent_->events.recv_until(deadline);
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
  // The agent events raised so far, without waiting.
  std::vector<AgentEvent> events_now() {
    std::vector<AgentEvent> out;
    while (auto e = agent_->events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Whether the agent decided for a connection of `peer` (kept for good).
  bool decided_for(const std::string& peer) {
    auto t = shared().peers.lock();
    return std::ranges::any_of(t->slots, [&](const auto& s) { return s.second.peer == peer && s.second.decided; });
  }

  // Waits until the connection with this id has ended on the server, its clean-up done.
  bool task_ended(std::uint64_t connection_id) {
    return test::wait_until([&] { return !shared().connections.lock()->contains(connection_id); });
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::optional<base::Runtime> runtime_;
  test::TempDir dir_{"pdx-room"};
  std::filesystem::path path_;
  std::optional<AgentStarted> agent_;
  Gate gate_;  // a hello inside its token check
  Gate disk_;  // the configuration file's writes
  std::atomic<bool> remove_on_reapproval_{false};
  std::shared_ptr<WriteHold> hold_ = std::make_shared<WriteHold>();
  StepWatch watch_;
};

TEST_F(RoomForNewcomers, TheConnectionThatStalledEarliestInItsWayGoesFirst) {
  // One connection of the phone's address (W) and a flood of its network hold every place; a
  // newcomer of the network needs one. W either came first and waits (a new phone showing the
  // PC's name until its user taps, a paired phone's app slow to say hello), or comes once the
  // flood has stalled and is on its way. A phone's step takes far less than 300 ms, and a user's
  // tap far more: the times are a phone's and a user's, whatever the rule's own. The stalled go
  // first, of those the one that came least far, then the one that stalled first; later
  // messages are no steps.
  struct Case {
    std::string name;
    Stall w;
    bool w_first;  // W came and stopped before the flood; else it comes after, on its way
    bool w_talks;  // W keeps sending messages after its first
    Stall flood;
    bool w_kept;
    std::chrono::milliseconds before_flood = 2s;  // W's wait before the flood comes
    std::chrono::milliseconds after_flood = 300ms;  // the wait before the newcomer comes
  };
  const std::vector<Case> cases = {
      {"W spoke and waits; the flood stalled in its upgrade later", Stall::Spoke, true, false, Stall::HalfSent, true},
      {"W upgraded and waits; the flood stalled in its upgrade later", Stall::Upgraded, true, false, Stall::HalfSent,
       true},
      {"W upgraded and waits; the flood upgraded later", Stall::Upgraded, true, false, Stall::Upgraded, false},
      {"W spoke and keeps talking; the flood spoke later", Stall::Spoke, true, true, Stall::Spoke, false},
      {"W upgraded on its way; the flood spoke and stalled", Stall::Upgraded, false, false, Stall::Spoke, true},
      {"W's upgrade on its way; the flood upgraded and stalled", Stall::HalfSent, false, false, Stall::Upgraded, true},
      {"a new phone identified and waits 500 ms; the flood's upgrades were half-sent 100 ms into its wait",
       Stall::Spoke, true, false, Stall::HalfSent, true, 100ms, 400ms},
  };
  int case_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawClient> w;
    std::vector<std::unique_ptr<RawClient>> flood;
    const int base = 10 + 10 * case_no++;
    if (c.w_first) {
      w = stalled(kPhone, c.w);
      clock_->advance(c.before_flood);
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
    clock_->advance(c.after_flood);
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

TEST_F(RoomForNewcomers, AConnectionKeepsItsPlaceWhileTheAgentWorksOnItsHelloOrPairingRequestForASecondAtMost) {
  // The phone's message is held in its handling (a hello in its token check, a pairing request
  // at the pairing queue) while time passes, so that it is the connection that stalled longest;
  // meanwhile newcomers of its network fill every place and need one more. Its place is kept
  // while the agent works on the step (and once the handling goes on the phone gets its answer),
  // but not for longer than a second, however long the work is held up.
  struct Case {
    std::string name;
    std::string message;
    std::string answer;
    std::chrono::milliseconds held_for;
    bool kept;
  };
  // (The pairing requests come first: a hello closed for room may still be ending when the next
  // case starts, and it takes the queue on its way out, which a pairing request's case holds.)
  const std::vector<Case> cases = {
      {"a pairing request, held 500 ms", pair_request(), "pair_pending", 500ms, true},
      {"a pairing request, held 1.1 s", pair_request(), "pair_pending", 1100ms, false},
      {"a hello, held 500 ms", hello(), "hello_ok", 500ms, true},
      {"a hello, held 1.1 s", hello(), "hello_ok", 1100ms, false},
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
        gate_.close();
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
      clock_->advance(c.held_for);
      std::vector<std::unique_ptr<RawClient>> others;
      for (std::size_t i = 0; i < kPlaces; ++i) {
        others.push_back(stalled(fmt::format("127.0.0.{}", base + static_cast<int>(i)), Stall::HalfSent));
        clock_->advance(1ms);
      }
      EXPECT_EQ(phone_counted(), c.kept);
      if (is_hello) gate_.release();
      queue.reset();
      if (c.kept) {
        EXPECT_TRUE(phone->read_until(c.answer));
      }
    }
    phone.reset();
    all_gone();
  }
}

TEST_F(RoomForNewcomers, APeerThatDoesNotReadItsAnswerKeepsNoPlaceForIt) {
  // A connection R of the network takes a step on its way in and never reads the answer: the
  // write of the answer is held, as a peer whose receive window is closed holds it. Then R's
  // step is 300 ms old (a phone's step takes far less), newcomers of its network fill every other
  // place and one more needs a place. R's place was kept only while the agent worked on the
  // step: a step that failed, or a request that left the queue, leaves R the first to go; a
  // hello or an approval that succeeded counted R as a phone that said hello before telling it;
  // a request that waits in the queue keeps its place (the queue's own limits bound those), and
  // one that gave way to another keeps none.
  enum class Step {
    WrongHello,
    PairConfirm,
    OutdatedRequest,
    DuplicateRequest,
    RightHello,
    Request,
    Denied,
    ApprovedSaveFails,
    Approved,
    Expired,
    GaveWay,
    PutBack,
  };
  enum class Outcome { Closed, SaidHello, Kept };
  struct Case {
    std::string name;
    Step step;
    Outcome outcome;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a hello with a wrong token", Step::WrongHello, Outcome::Closed, "auth_required"},
      {"a pairing confirmation, with nothing to confirm", Step::PairConfirm, Outcome::Closed, "update_required"},
      {"a pairing request of an outdated kind", Step::OutdatedRequest, Outcome::Closed, "update_required"},
      {"a pairing request for a device that another connection has queued", Step::DuplicateRequest,
       Outcome::Closed, "duplicate_request"},
      {"a hello with the right token", Step::RightHello, Outcome::SaidHello, "hello_ok"},
      {"a pairing request that joins the queue", Step::Request, Outcome::Kept, "pair_pending"},
      {"a queued request that the user denies", Step::Denied, Outcome::Closed, "denied"},
      {"a queued request that the user allows, whose save fails", Step::ApprovedSaveFails, Outcome::Closed,
       "save_failed"},
      {"a queued request that the user allows", Step::Approved, Outcome::SaidHello, "pair_ok"},
      {"a queued request that nobody decides in time", Step::Expired, Outcome::Closed, "expired"},
      {"a queued request that gives way to a request from a peer that holds none", Step::GaveWay, Outcome::Closed,
       "queue_expired"},
      // (Last: the desktop removes the paired phone.)
      {"a Bluetooth re-approval of a device the desktop removed meanwhile, refused in the queue", Step::PutBack,
       Outcome::Closed, "duplicate_request"},
  };
  const auto config_path = shared().config_path;
  const AgentLimits limits = shared().limits;
  int case_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int base = 10 + 10 * case_no++;
    std::string r = fmt::format("127.0.0.{}", base);
    const std::string device = fmt::format("dev-{}", base);
    auto conn = std::make_unique<RawClient>(port(), r);
    if (c.step == Step::PutBack) {
      // A Bluetooth phone, a peer of its own: everyone's places are its network's.
      shared().limits.max_unauthenticated = kPlaces;
      ASSERT_TRUE(conn->upgrade("/bluetooth", fmt::format("{}: {}\r\n", BRIDGE_SECRET_HEADER, shared().bridge_secret)));
      ASSERT_TRUE(watch_.seen(
          [&] {
            auto t = shared().peers.lock();
            for (const auto& [id, slot] : t->slots)
              if (slot.peer.starts_with("bluetooth:") && slot.progress >= Progress::Upgraded) r = slot.peer;
            return r.starts_with("bluetooth:");
          },
          "the Bluetooth phone's upgrade"));
    } else {
      ASSERT_TRUE(conn->upgrade());
      ASSERT_TRUE(watch_.seen([&] { return test::counts_connection(shared(), r, Progress::Upgraded); }, r));
    }
    // Another network's connection that has queued the device R asks for, or a request before R's.
    std::unique_ptr<RawClient> other;
    if (c.step == Step::DuplicateRequest || c.step == Step::GaveWay) {
      other = std::make_unique<RawClient>(port(), "127.0.5.1");
      const std::string asks_for = c.step == Step::GaveWay ? fmt::format("dev-head-{}", base) : device;
      ASSERT_TRUE(other->upgrade() && other->send_text(pair_request(asks_for)) && other->read_until("pair_pending"));
    }
    const bool queued = c.step == Step::Denied || c.step == Step::ApprovedSaveFails || c.step == Step::Approved ||
                        c.step == Step::Expired || c.step == Step::GaveWay;
    if (queued) {
      ASSERT_TRUE(conn->send_text(pair_request(device)) && conn->read_until("pair_pending"));
    }
    // The peer whose request makes R's give way.
    std::unique_ptr<RawClient> third;
    clock_->advance(1ms);

    hold_->arm(r);
    switch (c.step) {
      case Step::WrongHello:
        ASSERT_TRUE(conn->send_text(json{{"type", "hello"},
                                         {"device_id", "dev-phone"},
                                         {"device_name", "Pixel"},
                                         {"token", std::string(64, 'a')},
                                         {"protocol_version", 1}}
                                        .dump()));
        break;
      case Step::PairConfirm: ASSERT_TRUE(conn->send_text(R"({"type":"pair_confirm","code":"123456"})")); break;
      case Step::OutdatedRequest:
        ASSERT_TRUE(conn->send_text(json{{"type", "pair_request"}, {"device_id", device}, {"device_name", "Galaxy"}}.dump()));
        break;
      case Step::DuplicateRequest:
      case Step::Request: ASSERT_TRUE(conn->send_text(pair_request(device))); break;
      case Step::RightHello: ASSERT_TRUE(conn->send_text(hello())); break;
      case Step::Denied: ASSERT_TRUE(decide_pairing_request(shared(), head_request_id(), false)); break;
      case Step::ApprovedSaveFails:
        // The configuration's folder is a file: the save fails.
        shared().config_path = config_path / "config.json";
        ASSERT_TRUE(decide_pairing_request(shared(), head_request_id(), true));
        break;
      case Step::Approved: ASSERT_TRUE(decide_pairing_request(shared(), head_request_id(), true)); break;
      case Step::Expired:
        clock_->advance(shared().timings.head_window + 1s);
        (void)pending_pairing_view(shared());
        break;
      case Step::GaveWay:
        shared().limits.max_pairing_queue = 2;
        third = std::make_unique<RawClient>(port(), "127.0.6.1");
        ASSERT_TRUE(third->upgrade() && third->send_text(pair_request(fmt::format("dev-third-{}", base))) &&
                    third->read_until("pair_pending"));
        break;
      case Step::PutBack:
        // The put-back request is refused: R holds as many as its peer may.
        shared().limits.max_pending_pairs_per_peer = 0;
        remove_on_reapproval_ = true;
        ASSERT_TRUE(conn->send_text(pair_request("dev-phone")));
        break;
    }
    ASSERT_TRUE(hold_->wait_held(r)) << "the answer was never written";

    clock_->advance(300ms);
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (std::size_t i = 1; i <= kPlaces; ++i) {
      newcomers.push_back(stalled(fmt::format("127.0.0.{}", base + static_cast<int>(i)), Stall::HalfSent));
      ASSERT_TRUE(newcomers.back()) << i;
      clock_->advance(1ms);
    }
    const bool closed = !test::counts_connection(shared(), r, Progress::Accepted);
    switch (c.outcome) {
      case Outcome::Closed: EXPECT_TRUE(closed); break;
      case Outcome::SaidHello: EXPECT_TRUE(unauthenticated_from(r, false)); break;
      case Outcome::Kept: EXPECT_TRUE(unauthenticated_from(r)); break;
    }
    EXPECT_EQ(shared().peers.lock()->prefixes["127.0.0.0/24"].unauthenticated, kPlaces);

    hold_->release_all();
    shared().config_path = config_path;
    shared().limits = limits;
    remove_on_reapproval_ = false;
    // The peer sees its connection end, or gets its answer once it reads.
    if (closed) {
      EXPECT_TRUE(conn->closed_by_server());
    } else if (c.outcome != Outcome::Closed) {
      EXPECT_TRUE(conn->read_until(c.answer));
    }
    conn.reset();
    other.reset();
    third.reset();
    newcomers.clear();
    all_gone();
  }
}

TEST_F(RoomForNewcomers, RenewingItsOwnConnectionsCostsAFloodWhatMakingRoomDoes) {
  // A flood fills every place but the phone's: from two addresses of the phone's network (whose
  // share is the limit), or spread over five networks, each holding less than half its share
  // (and everyone's share is the limit). While one of the phone's steps is on its way, the flood
  // closes all its connections itself and opens them again, newer than the phone's step, and one
  // more: were renewing free, that one would close the phone's connection, which would then have
  // gone longest without a step. Opening a connection while the network, or everyone, holds half
  // its share takes the address's allowance for making room, which the flood spent filling the
  // places, so it cannot fill them again.
  struct Case {
    std::string name;
    Stall flood;
    bool during_upgrade;  // the flood renews while the phone's upgrade is on its way, else its hello
    bool spread = false;
  };
  const std::vector<Case> cases = {
      {"half-sent upgrades, during the phone's upgrade", Stall::HalfSent, true},
      {"half-sent upgrades, during the phone's hello", Stall::HalfSent, false},
      {"upgrades and one message, during the phone's upgrade", Stall::Spoke, true},
      {"upgrades and one message, during the phone's hello", Stall::Spoke, false},
      {"half-sent upgrades from five networks, during the phone's hello", Stall::HalfSent, false, true},
      {"upgrades and one message from five networks, during the phone's upgrade", Stall::Spoke, true, true},
  };
  const std::size_t everyones = shared().limits.max_unauthenticated;
  int case_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sources;
    if (c.spread) {
      for (int k = 0; k < 5; ++k) sources.push_back(fmt::format("127.{}.{}.1", 20 + case_no, k));
    } else {
      sources = {fmt::format("127.0.0.{}", 10 + 2 * case_no), fmt::format("127.0.0.{}", 11 + 2 * case_no)};
    }
    ++case_no;
    const std::size_t places = c.spread ? 2 * kPlaces : kPlaces;
    shared().limits.max_unauthenticated = c.spread ? places : everyones;
    std::vector<std::unique_ptr<RawClient>> flood;
    const auto open = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        if (auto conn = unless_refused(sources[i % sources.size()], c.flood)) flood.push_back(std::move(conn));
        clock_->advance(1ms);
      }
    };
    open(places - 1);
    ASSERT_EQ(flood.size(), places - 1);
    auto phone = std::make_unique<RawClient>(port());
    phone_reached(Progress::Accepted);
    clock_->advance(1ms);
    const auto renew = [&] {
      flood.clear();
      ASSERT_TRUE(test::wait_until([&] { return shared().peers.lock()->unauthenticated == 1; }));
      open(places);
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
  shared().limits.max_unauthenticated = everyones;
}

TEST_F(RoomForNewcomers, AnAdmissionIsRepaidAtTheHelloToTheAddressThatPaidForIt) {
  // The phone's network holds half its share, so an admission costs the address one of its two
  // tokens for making room. A Bluetooth bridge's connection from the phone's address that did not
  // register its port is counted under the address at its accept (which pays), then as a
  // Bluetooth phone of its own. Its hello gives the token back to the address: twice more it may
  // open a connection in the crowded network.
  std::vector<std::unique_ptr<RawClient>> others;
  for (std::size_t i = 0; i < kPlaces / 2; ++i) {
    others.push_back(stalled(fmt::format("127.0.0.{}", 20 + static_cast<int>(i)), Stall::HalfSent));
    ASSERT_TRUE(others.back());
  }
  RawClient bridge(port());
  ASSERT_TRUE(bridge.upgrade("/bluetooth", fmt::format("{}: {}\r\n", BRIDGE_SECRET_HEADER, shared().bridge_secret)));
  ASSERT_TRUE(watch_.seen(
      [&] {
        auto t = shared().peers.lock();
        return std::ranges::any_of(
            t->slots, [](const auto& s) { return s.second.peer.starts_with("bluetooth:") && s.second.progress >= Progress::Upgraded; });
      },
      "the bridge's upgrade"));
  ASSERT_TRUE(bridge.send_text(hello()) && bridge.read_until("hello_ok"));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(unless_refused(kPhone, Stall::HalfSent)) << i;
}

TEST_F(RoomForNewcomers, APhoneTheAgentDecidedForKeepsItsPlaceHoweverLongItsSaveTakes) {
  // The agent decides for the phone (its hello's token matches, or its user allows its pairing
  // request) and then saves the configuration, which the disk holds up for 0.5 s to 3 s. Meanwhile
  // newcomers of its network fill every place and one more needs one. The phone's connection is
  // kept however long the save takes, the phone is told hello_ok or pair_ok once it is done, and
  // the desktop hears of it.
  struct Case {
    std::string name;
    bool hello;
    std::chrono::milliseconds save_takes;
  };
  const std::vector<Case> cases = {
      {"a hello, its save taking 0.5 s", true, 500ms},    {"a hello, its save taking 1.2 s", true, 1200ms},
      {"a hello, its save taking 3 s", true, 3s},         {"an approval, its save taking 0.5 s", false, 500ms},
      {"an approval, its save taking 1.2 s", false, 1200ms}, {"an approval, its save taking 3 s", false, 3s},
  };
  int case_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int base = 10 + 10 * case_no++;
    const std::string device = fmt::format("dev-{}", base);
    auto phone = std::make_unique<RawClient>(port());
    ASSERT_TRUE(phone->upgrade());
    phone_reached(Progress::Upgraded);
    if (!c.hello) {
      ASSERT_TRUE(phone->send_text(pair_request(device)) && phone->read_until("pair_pending"));
    }
    clock_->advance(1ms);

    disk_.close();
    if (c.hello) {
      ASSERT_TRUE(phone->send_text(hello()));
    } else {
      ASSERT_TRUE(decide_pairing_request(shared(), head_request_id(), true));
    }
    ASSERT_TRUE(disk_.wait_entered());
    clock_->advance(c.save_takes);
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (std::size_t i = 1; i <= kPlaces; ++i) {
      newcomers.push_back(stalled(fmt::format("127.0.0.{}", base + static_cast<int>(i)), Stall::HalfSent));
      ASSERT_TRUE(newcomers.back()) << i;
      clock_->advance(1ms);
    }
    EXPECT_TRUE(phone_counted());
    EXPECT_EQ(shared().peers.lock()->prefixes["127.0.0.0/24"].unauthenticated, kPlaces);

    disk_.release();
    EXPECT_TRUE(phone->read_until(c.hello ? "hello_ok" : "pair_ok"));
    if (c.hello) {
      EXPECT_TRUE(next_event<AgentEvent::ClientConnected>());
    } else {
      EXPECT_TRUE(next_event<AgentEvent::PairCompleted>());
      EXPECT_TRUE(std::ranges::any_of(shared().config.lock()->paired_devices,
                                      [&](const PairedDevice& d) { return d.device_id == device; }));
    }
    EXPECT_TRUE(test::wait_until([&] { return unauthenticated_from(kPhone, false); }));

    phone.reset();
    newcomers.clear();
    all_gone();
    (void)events_now();
  }
}

TEST_F(RoomForNewcomers, PhonesSayingHelloAtOnceAreDecidedWithoutWaitingForEachOthersSaves) {
  // Three paired phones at three addresses of the network say hello at once, as a household's
  // phones do when the PC wakes, and the disk holds up the first save for 1.2 s. No phone's token
  // check waits for another phone's save: the agent decides for all three while that save goes on
  // (the other two saves share the next write), so newcomers that then make room close none of
  // them, and each is told hello_ok.
  const std::vector<std::string> addresses = {kPhone, "127.0.0.2", "127.0.0.3"};
  std::vector<std::string> tokens = {kToken};
  for (int i = 1; i <= 2; ++i) {
    PairedDevice d;
    d.device_id = fmt::format("dev-{}", i);
    d.name = fmt::format("Phone {}", i);
    tokens.push_back(std::string(63, 'a') + std::to_string(i));
    d.token_hash = base::sha256_hex(tokens.back());
    d.paired_at = 1'700'000'000'000ULL;
    shared().config.lock()->paired_devices.push_back(d);
  }
  std::vector<std::unique_ptr<RawClient>> phones;
  for (const auto& a : addresses) {
    phones.push_back(std::make_unique<RawClient>(port(), a));
    ASSERT_TRUE(phones.back()->upgrade());
    ASSERT_TRUE(watch_.seen([&] { return test::counts_connection(shared(), a, Progress::Upgraded); }, a));
  }
  clock_->advance(1ms);

  disk_.close();
  for (std::size_t i = 0; i < phones.size(); ++i) {
    ASSERT_TRUE(phones[i]->send_text(json{{"type", "hello"},
                                          {"device_id", "ignored"},
                                          {"device_name", ""},
                                          {"token", tokens[i]},
                                          {"protocol_version", 1}}
                                         .dump()));
  }
  ASSERT_TRUE(disk_.wait_entered());
  for (const auto& a : addresses) ASSERT_TRUE(watch_.seen([&] { return decided_for(a); }, "the decision for " + a));
  clock_->advance(1200ms);
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (std::size_t i = 0; i < kPlaces; ++i) {
    newcomers.push_back(stalled(fmt::format("127.0.0.{}", 10 + static_cast<int>(i)), Stall::HalfSent));
    ASSERT_TRUE(newcomers.back()) << i;
    clock_->advance(1ms);
  }
  for (const auto& a : addresses) EXPECT_TRUE(unauthenticated_from(a)) << a;

  disk_.release();
  for (auto& p : phones) EXPECT_TRUE(p->read_until("hello_ok"));
}

TEST_F(RoomForNewcomers, AHelloWhoseConnectionRoomMakingTookFirstGetsNothing) {
  // The phone's hello is held up before the agent decides (its token checked, the configuration
  // locked) for longer than the second a step keeps its place, and newcomers take its place. When
  // the check goes on, the token matches, but room-making took the connection first: nothing is
  // registered, stored or reported for it, and it is never told hello_ok.
  const auto last_seen = [&] {
    auto config = shared().config.lock();
    return config->paired_devices.front().last_seen;
  };
  const auto seen_before = last_seen();
  auto phone = std::make_unique<RawClient>(port());
  ASSERT_TRUE(phone->upgrade());
  phone_reached(Progress::Upgraded);
  const std::uint64_t id = shared().next_connection_id.load() - 1;
  clock_->advance(1ms);
  gate_.close();
  ASSERT_TRUE(phone->send_text(hello()));
  ASSERT_TRUE(gate_.wait_entered());
  clock_->advance(1100ms);
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (std::size_t i = 0; i < kPlaces; ++i) {
    newcomers.push_back(stalled(fmt::format("127.0.0.{}", 10 + static_cast<int>(i)), Stall::HalfSent));
    clock_->advance(1ms);
  }
  EXPECT_FALSE(phone_counted());

  gate_.release();
  ASSERT_TRUE(task_ended(id));
  EXPECT_FALSE(phone->read_until("hello_ok"));
  EXPECT_FALSE(shared().device_connections.lock()->contains("dev-phone"));
  EXPECT_EQ(last_seen(), seen_before);
  for (const auto& e : events_now()) EXPECT_FALSE(e.is<AgentEvent::ClientConnected>()) << agent_event_json(e);
}

TEST_F(RoomForNewcomers, AnApprovalKeepsItsConnectionFromTheMomentItsRequestLeavesTheQueue) {
  // The user allows the phone's request, which has waited long enough to have stalled. The
  // connection takes its request out of the queue, which no longer keeps it, and the test holds
  // it right there (the queue tells the request behind it its new place, which waits for the
  // connection table the test holds). Newcomers that make room at that moment close another: the
  // approval decided for the phone as its request left the queue. The phone is told pair_ok.
  auto phone = std::make_unique<RawClient>(port());
  ASSERT_TRUE(phone->upgrade() && phone->send_text(pair_request()) && phone->read_until("pair_pending"));
  auto behind = std::make_unique<RawClient>(port(), "127.0.5.1");
  ASSERT_TRUE(behind->upgrade() && behind->send_text(pair_request("dev-behind")) && behind->read_until("pair_pending"));
  // The phone's connection is busy writing the answer to a ping while the decision comes.
  hold_->arm(kPhone);
  ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
  ASSERT_TRUE(hold_->wait_held(kPhone));
  ASSERT_TRUE(decide_pairing_request(shared(), head_request_id(), true));
  clock_->advance(300ms);
  {
    auto connections = shared().connections.lock();
    hold_->release_all();
    ASSERT_TRUE(watch_.seen(
        [&] {
          auto t = shared().peers.lock();
          return std::ranges::any_of(t->slots, [](const auto& s) { return s.second.peer == kPhone && !s.second.pairing; });
        },
        "the request leaving the queue"));
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      newcomers.push_back(stalled(fmt::format("127.0.0.{}", 10 + static_cast<int>(i)), Stall::HalfSent));
      clock_->advance(1ms);
    }
    EXPECT_TRUE(phone_counted());
  }
  EXPECT_TRUE(phone->read_until("pair_ok"));
  EXPECT_TRUE(next_event<AgentEvent::PairCompleted>());
}

TEST_F(RoomForNewcomers, TheDesktopReportsAPairingOnlyOnceItsPhoneWasTold) {
  // The user allows a request, and the phone leaves before it has its pair_ok: while the save
  // takes a while it sends a ping (which waits to be handled) and closes its connection, or it
  // resets its connection while the pair_ok is being written. Its pair_ok cannot be handed over,
  // so the pairing is not kept: nothing stays stored (a device paired before keeps its old
  // record), no pair_completed is reported, and the desktop hears that the phone left.
  struct Case {
    std::string name;
    std::string device;
    bool during_save;  // else as the pair_ok is written
  };
  const std::vector<Case> cases = {
      {"a new device, the phone leaving during the save", "dev-new", true},
      {"a device paired before, the phone leaving during the save", "dev-phone", true},
      {"a new device, the phone resetting its connection as pair_ok is written", "dev-reset", false},
  };
  const auto stored = [&] {
    const Config config = *shared().config.lock();
    return std::pair(config.paired_devices, config.bluetooth_approved_devices);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = stored();
    auto phone = std::make_unique<RawClient>(port());
    ASSERT_TRUE(phone->upgrade() && phone->send_text(pair_request(c.device)) && phone->read_until("pair_pending"));
    const std::uint64_t id = shared().next_connection_id.load() - 1;
    const std::uint16_t phone_port = local_port(phone->fd);
    (void)events_now();

    if (c.during_save) {
      disk_.close();
      ASSERT_TRUE(decide_pairing_request(shared(), head_request_id(), true));
      ASSERT_TRUE(disk_.wait_entered());
      ASSERT_TRUE(phone->send_text(R"({"type":"ping"})"));
      phone.reset();
      ASSERT_TRUE(test::wait_until([&] { return server_end_state(port(), phone_port) == "08"; }));
      disk_.release();
    } else {
      hold_->arm(kPhone);
      ASSERT_TRUE(decide_pairing_request(shared(), head_request_id(), true));
      ASSERT_TRUE(hold_->wait_held(kPhone));
      const linger reset{1, 0};
      ::setsockopt(phone->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      phone.reset();
      ASSERT_TRUE(test::wait_until([&] {
        const auto state = server_end_state(port(), phone_port);
        return state.empty() || state == "07";
      }));
      hold_->release_all();
    }
    ASSERT_TRUE(task_ended(id));

    const auto events = events_until<AgentEvent::ClientDisconnected>();
    for (const auto& e : events) EXPECT_FALSE(e.is<AgentEvent::PairCompleted>()) << agent_event_json(e);
    EXPECT_TRUE(!events.empty() && events.back().is<AgentEvent::ClientDisconnected>());
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(shared().device_connections.lock()->contains(c.device));
    EXPECT_EQ(Config::load(shared().config_path).paired_devices, before.first);
    all_gone();
  }
}

}  // namespace
}  // namespace pordavix::core
