/*
 * Tests write_all and send_all, running both through the same parameterised cases by way of the
 * kHelpers table. It also checks how send_all behaves when the peer has closed. SocketPair gives a
 * connected UNIX stream pair whose ends are owned by UniqueFd. PrintTo and the name generator
 * label each instance with the helper's name.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"

using namespace pordavix::base;

namespace {

using Result = std::expected<void, std::error_code>;

struct Helper {
  const char* name;
  std::function<Result(int, std::string_view)> put;
};

void PrintTo(const Helper& helper, std::ostream* os) { *os << helper.name; }

const Helper kHelpers[] = {
    {"write_all", [](int fd, std::string_view b) { return write_all(fd, b); }},
    {"send_all", [](int fd, std::string_view b) { return send_all(fd, b); }},
};

struct SocketPair {
  UniqueFd ours, theirs;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
};

class PutAllTest : public ::testing::TestWithParam<Helper> {};

// A timer signal without SA_RESTART cuts blocked calls short (EINTR, or a part written) while a
// slow reader drains a small buffer: every byte must still arrive, once and in order.
TEST_P(PutAllTest, EveryByteArrivesInOrderThoughSignalsCutTheCallsShort) {
  SocketPair pair;
  // A small send buffer and a 1 MiB payload make the writer block many times, so the timer
  // interrupts it often. The varying byte pattern makes a lost, repeated or reordered chunk show
  // up in the final comparison.
  const int small = 4096;
  ::setsockopt(pair.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 31) % 251);

  std::string received;
  std::thread reader([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the signals go to the writer
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(pair.theirs.get(), buf, sizeof buf);
      // read returns 0 only after the writer's shutdown(SHUT_WR), so the reader stops once every
      // written byte has been read.
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });

  struct sigaction on_alarm {}, before {};
  on_alarm.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGALRM, &on_alarm, &before), 0);
  itimerval every{{0, 200}, {0, 200}};
  ::setitimer(ITIMER_REAL, &every, nullptr);
  const Result put = GetParam().put(pair.ours.get(), payload);
  // The timer and the old handler are restored before shutdown so that no stray SIGALRM reaches
  // later tests.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
  ::shutdown(pair.ours.get(), SHUT_WR);
  reader.join();

  ASSERT_TRUE(put) << put.error().message();
  EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size() << " bytes";
}

TEST_P(PutAllTest, AFullNonBlockingDescriptorIsEagain) {
  SocketPair pair;
  ASSERT_EQ(::fcntl(pair.ours.get(), F_SETFL, O_NONBLOCK), 0);
  // 8 MiB is far more than the socket buffer holds, so the non-blocking descriptor fills up and
  // the helper must return EAGAIN instead of looping.
  const Result put = GetParam().put(pair.ours.get(), std::string(8 << 20, 'x'));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), std::errc::resource_unavailable_try_again);
}

INSTANTIATE_TEST_SUITE_P(Helpers, PutAllTest, ::testing::ValuesIn(kHelpers),
                         [](const auto& info) { return std::string(info.param.name); });

// Reaching the expectation at all shows that no SIGPIPE ended the process.
TEST(SendAllTest, APeerThatHasGoneIsEpipeNotASignal) {
  // With the default action in place, a SIGPIPE that send_all failed to avoid would end the
  // process; the previous handler is put back afterwards.
  const auto before = ::signal(SIGPIPE, SIG_DFL);
  SocketPair pair;
  pair.theirs.reset();
  const Result sent = send_all(pair.ours.get(), "line\n");
  ::signal(SIGPIPE, before);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), std::errc::broken_pipe);
}

}  // namespace
