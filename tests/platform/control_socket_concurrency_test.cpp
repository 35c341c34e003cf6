/*
 * Drives one ControlSocket from several threads at once over its Unix socket, with a fresh
 * MediaDriver and a PlatformControl behind it. Requests and answers are newline-ended JSON lines;
 * ask sends one request and returns the next answer line, keeping extra bytes in a per-connection
 * buffer. The tests check three things: each connection gets its own answers in order; resetting
 * the socket ends connections that are busy asking; and a peer that stops mid-line or never reads
 * holds up neither other peers nor the stop.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/control/control_socket.hpp"
#include "platform/media/media_driver.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pordavix::platform::control {
namespace {

// Sends one request line and reads its answer line; empty when the socket went away.
std::string ask(int fd, const std::string& line, std::string& buffer) {
  // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. A short send, an
  // end of stream or a recv error all give an empty string, which callers read as the connection
  // having ended.
  const std::string out = line + "\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
  for (;;) {
    // One recv can bring more than one answer, so lines already buffered are returned before
    // reading again.
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string answer = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return answer;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Six clients each run 40 rounds of add, change, state and remove. Ids unique to client and round,
// like "p2-17.exe", mean a state answer holding the client's own id shows that answers were not
// mixed between connections. The && chain stops a round at its first wrong answer, and the empty
// session list at the end shows that every remove took effect.
TEST(ControlSocketConcurrency, ConnectionsAtOnceEachGetTheirOwnAnswersInOrder) {
  auto media = MediaDriver::install_fresh();
  test::TempDir dir("pdx-ctl");
  const std::string path = (dir.path() / "platform.sock").string();
  auto socket = ControlSocket::listen(path, std::make_shared<PlatformControl>());
  ASSERT_TRUE(socket.has_value()) << socket.error();

  constexpr int kClients = 6, kRounds = 40;
  std::vector<std::thread> clients;
  std::vector<int> failures(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int fd = test::connect_unix(path);
      if (fd < 0) {
        // A client that cannot connect counts all its rounds as failed.
        failures[c] = kRounds;
        return;
      }
      std::string buffer;
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = fmt::format("p{}-{}.exe", c, r);
        const bool ok =
            ask(fd, fmt::format(R"({{"action":"add_session","id":"{}"}})", id), buffer).find(R"("ok":true)") !=
                std::string::npos &&
            ask(fd, fmt::format(R"({{"action":"change_session","id":"{}","status":"paused"}})", id), buffer)
                    .find(R"("ok":true)") != std::string::npos &&
            ask(fd, R"({"action":"state"})", buffer).find(id) != std::string::npos &&
            ask(fd, fmt::format(R"({{"action":"remove_session","id":"{}"}})", id), buffer)
                    .starts_with(R"({"action":"remove_session","ok":true)");
        if (!ok) ++failures[c];
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], 0) << "client " << c;
  EXPECT_TRUE(media.sessions().empty());
}

TEST(ControlSocketConcurrency, StoppingWhileClientsAskEndsEveryConnection) {
  (void)MediaDriver::install_fresh();
  test::TempDir dir("pdx-ctl");
  const std::string path = (dir.path() / "platform.sock").string();
  auto socket = ControlSocket::listen(path, std::make_shared<PlatformControl>());
  ASSERT_TRUE(socket.has_value()) << socket.error();

  std::vector<int> fds;
  for (int c = 0; c < 4; ++c) fds.push_back(test::connect_unix(path));
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int fd : fds) {
    clients.emplace_back([fd, &answered] {
      std::string buffer;
      // Asks until the socket stops; each answer is whole.
      while (true) {
        // A thread returns only when ask gives an empty string, so all joins finishing proves the
        // reset ended every connection. Any answer other than the whole log line is reported,
        // which catches answers cut short by the stop.
        const auto answer = ask(fd, R"({"action":"log"})", buffer);
        if (answer.empty()) return;
        if (answer != R"({"action":"log","ok":true,"error":null,"value":[]})") ADD_FAILURE() << answer;
        ++answered;
      }
    });
  }
  // Every client is in the middle of asking when the socket stops.
  EXPECT_TRUE(pordavix::test::wait_until([&] { return answered.load() >= 40; }, std::chrono::seconds(20)));
  // Waiting for 40 answers across four clients before the reset means the reset lands while
  // clients are mid-conversation.
  socket->reset();
  for (auto& t : clients) t.join();
  for (int fd : fds) ::close(fd);
}

TEST(ControlSocketConcurrency, PeersThatStallOrNeverReadHoldNobodyElseAndNotTheStop) {
  (void)MediaDriver::install_fresh();
  test::TempDir dir("pdx-ctl");
  const std::string path = (dir.path() / "platform.sock").string();
  auto socket = ControlSocket::listen(path, std::make_shared<PlatformControl>());
  ASSERT_TRUE(socket.has_value()) << socket.error();

  // One peer stops in the middle of a line; another sends requests and never reads the answers,
  // until both its buffers are full and the socket's writer has to wait for it.
  const int half = test::connect_unix(path);
  ASSERT_GE(half, 0);
  // Five bytes and no newline leave this peer's request unfinished forever.
  ASSERT_EQ(::send(half, "{\"act", 5, MSG_NOSIGNAL), 5);
  const int deaf = test::connect_unix(path);
  ASSERT_GE(deaf, 0);
  const int small = 4096;
  // A 4096-byte receive buffer makes the unread answers fill up quickly.
  ASSERT_EQ(::setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string request = std::string(R"({"action":"state"})") + "\n";
  // The loop sends without blocking until the socket stays unwritable for 500 ms, bounded at a
  // million sends so it cannot spin forever.
  bool stuck = false;  // nothing more goes in for half a second: the server has stopped reading
  for (int i = 0; i < 1'000'000 && !stuck; ++i) {
    pollfd p{deaf, POLLOUT, 0};
    stuck = ::poll(&p, 1, 500) == 0;
    if (!stuck) {
      ASSERT_GT(::send(deaf, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);
    }
  }
  ASSERT_TRUE(stuck);

  // Others are still served.
  const int other = test::connect_unix(path);
  ASSERT_GE(other, 0);
  std::string buffer;
  EXPECT_EQ(ask(other, R"({"action":"log"})", buffer), R"({"action":"log","ok":true,"error":null,"value":[]})");

  // Stopping ends all three and removes the socket file.
  socket->reset();
  // symlink_status checks the path itself, so only a removed socket file passes.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  for (int fd : {half, deaf, other}) ::close(fd);
}

}  // namespace
}  // namespace pordavix::platform::control
