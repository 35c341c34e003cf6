// link: pordavix_platform_system
// The local line server under its two users' settings: answers in order, a handler that ends the
// connection, a silent peer timed out, a peer of another user turned away, and a socket file
// removed at the stop only while it is still the server's own.
#include "platform/system/line_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace pordavix::platform {
namespace {

namespace fs = std::filesystem;

// Everything the server sends until it closes the connection (or 10 s pass).
std::string read_to_end(int fd) {
  std::string all;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return all + "<still open>";
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return all;
    all.append(chunk, static_cast<std::size_t>(n));
  }
}

LineServer::Options options() {
  LineServer::Options o;
  o.thread_name = "test-lines";
  o.connection_thread_name = "test-line-conn";
  o.max_line_bytes = 64;
  o.refusal_line = [](LineServer::Refusal why) -> std::optional<std::string> {
    if (why == LineServer::Refusal::ForeignPeer) return "not yours";
    if (why == LineServer::Refusal::LineTooLong) return "too long";
    return std::nullopt;
  };
  return o;
}

// "bye" ends the connection with an answer, "quiet" without one; other lines are echoed.
LineServer::Answer echo(std::string_view line) {
  if (line == "bye") return {"bye!", false};
  if (line == "quiet") return {std::nullopt, false};
  return {"echo " + std::string(line), true};
}

class LineServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<LineServer> serve(LineServer::Options o = options()) {
    auto server = LineServer::listen(path_, std::move(o));
    EXPECT_TRUE(server.has_value()) << server.error();
    if (!server) return nullptr;
    EXPECT_TRUE((*server)->serve(echo));
    return std::move(*server);
  }

  pordavix::test::TempDir dir_{"pdx-lines"};
  std::string path_ = (dir_.path() / "folder" / "lines.sock").string();
};

TEST_F(LineServerTest, AnswersInOrderUntilTheHandlerEndsTheConnection) {
  auto server = serve();
  ASSERT_TRUE(server);
  for (const auto& [sent, received] : std::vector<std::pair<std::string, std::string>>{
           {"a\r\n\n  \nb\nbye\nnever\n", "echo a\necho b\nbye!\n"},
           {"a\nquiet\nnever\n", "echo a\n"},
           {std::string(65, 'x') + "\n", "too long\n"},
       }) {
    const int fd = test::connect_unix(path_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(read_to_end(fd), received) << sent;
    ::close(fd);
  }
}

TEST_F(LineServerTest, ASilentPeerIsClosedAfterTheIdleLimit) {
  auto o = options();
  o.idle_limit = std::chrono::milliseconds(50);
  auto server = serve(std::move(o));
  ASSERT_TRUE(server);
  const int fd = test::connect_unix(path_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
}

TEST_F(LineServerTest, ThePeerOfAnotherUserIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
  auto server = serve();
  ASSERT_TRUE(server);
  // As if the folder's and the socket's modes let the other user through: the server's own check
  // still turns the peer away.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(fs::path(path_).parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has threads.
    char buffer[256];
    ssize_t got = 0;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        while (got < static_cast<ssize_t>(sizeof buffer)) {
          const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - static_cast<std::size_t>(got), 0);
          if (n <= 0) break;
          got += n;
        }
      }
    }
    (void)!::write(report[1], buffer, static_cast<std::size_t>(got));
    ::_exit(0);
  }
  ::close(report[1]);
  std::string heard;
  char chunk[256];
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) heard.append(chunk, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(heard, "not yours\n");
}

TEST_F(LineServerTest, StopRemovesTheSocketFileOnlyWhileItIsTheServersOwn) {
  auto server = serve();
  ASSERT_TRUE(server);
  server->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  server.reset();

  server = serve();
  ASSERT_TRUE(server);
  fs::remove(path_);
  std::ofstream(path_) << "someone else's";
  server.reset();
  EXPECT_TRUE(fs::exists(path_));
}

}  // namespace
}  // namespace pordavix::platform
