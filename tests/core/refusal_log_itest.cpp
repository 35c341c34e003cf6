// link: pordavix_core_server
// Refusal warnings under a flood: connections from thousands of loopback addresses, each refused,
// write a bounded number of warnings and one count of the rest, whatever the number of addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/agent.hpp"
#include "core/server/agent_shared.hpp"
#include "core/server/limits.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

using namespace pordavix;
using namespace pordavix::core;
using namespace std::chrono_literals;
using pordavix::test::wait_until;

namespace {

constexpr std::string_view kSummary = "phone connection refusals not logged";

// Connects to the server from the loopback address `from` and returns once the server has closed
// the connection; false when that did not happen.
bool refused_from(const std::string& from, std::uint16_t port) {
  const int fd = test::connect_loopback_from(port, from);
  if (fd < 0) return false;
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
  ::close(fd);
  return closed;
}

std::string loopback_address(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

}  // namespace

TEST(RefusalWarnings, AFloodFromThousandsOfAddressesWritesABoundedNumberOfLinesAndOneCount) {
  base::Runtime rt{2, 2};
  auto clock = std::make_shared<base::ManualClock>();
  auto shared = std::make_shared<AgentShared>();
  shared->executor = rt.executor();
  shared->blocking_pool = &rt.blocking_pool();
  shared->clock = clock;
  *shared->config.lock() = Config::defaults();
  shared->limits.max_connections = 0;  // every connection is refused
  auto server = bind_listener(shared, 0);
  ASSERT_TRUE(server);
  const std::uint16_t port = server->local_addr.port();
  base::log::ScopedCapture logs;
  const std::string refused(refusal_message(Refusal::TooManyConnections));

  // Far more addresses than the peer records that are kept, each refused once: the first ten
  // are written; the rest, late in the minute (so that its end comes soon in real time too), are
  // held back.
  constexpr int kAddresses = 2'000;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(refused_from(loopback_address(i), port)) << i;
  clock->advance(59'900ms);
  for (int i = 10; i < kAddresses; ++i) ASSERT_TRUE(refused_from(loopback_address(i), port)) << i;
  const auto written = logs->with_message(refused);
  ASSERT_EQ(written.size(), 10u);
  EXPECT_EQ(written[0].fields["peer"], loopback_address(0));
  EXPECT_EQ(written[0].level, base::log::Level::Warn);
  EXPECT_TRUE(logs->with_message(kSummary).empty()) << "the minute has not ended";

  // When the minute ends the rest are counted in one line, without a further refusal.
  clock->advance(1s);
  ASSERT_TRUE(wait_until([&] { return !logs->with_message(kSummary).empty(); }));
  const auto summary = logs->with_message(kSummary);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].level, base::log::Level::Warn);
  EXPECT_EQ(summary[0].target, "pordavix_core::server");
  EXPECT_EQ(summary[0].fields, (nlohmann::ordered_json{
                                   {"count", kAddresses - 10}, {"seconds", 60}, {"too_many_connections", kAddresses - 10}}));

  // The next minute has a budget of its own, and nothing more to count.
  ASSERT_TRUE(refused_from(loopback_address(kAddresses), port));
  EXPECT_EQ(logs->with_message(refused).size(), 11u);
  EXPECT_EQ(logs->with_message(kSummary).size(), 1u);
}
