/*
 * Tests a single ControlSocket. It creates a folder with mode 0700 and a socket with mode 0600,
 * answers each request line with one JSON line of action, ok, error and value, and starts from an
 * environment variable only when it names a path. It refuses unsafe paths with exact error texts,
 * replaces a socket file left with no listener, and bounds line length and connection count.
 * Client is a connected peer whose line() gives up after 10 s or at the end of the stream. The
 * fixture installs a fresh MediaDriver for each test and passes its one PlatformControl to every
 * listen.
 */
#include "platform/control/control_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/media/media_driver.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pordavix::platform::control {
namespace {

namespace fs = std::filesystem;

// A peer of the socket: writes bytes, reads answer lines.
class Client {
 public:
  // connected_ is fixed at construction. The destructor closes the descriptor, so dropping a
  // Client ends its connection, as the connection-limit test relies on.
  explicit Client(const std::string& path) {
    fd_ = test::connect_unix(path);
    connected_ = fd_ >= 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    // Loops over partial sends and stops silently on an error, leaving the failure to show up in
    // the answers.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next line, or nothing at the end of the stream or after 10 s.
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      // Each wait is bounded at 10 s, so a server that never answers fails the test instead of
      // hanging it.
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)MediaDriver::install_fresh(); }

  std::expected<std::unique_ptr<ControlSocket>, std::string> listen(const fs::path& path) {
    return ControlSocket::listen(path.string(), control_);
  }
  // Only the permission bits of the path itself are compared, not of a link target.
  static fs::perms mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

  test::TempDir dir_{"pdx-ctl"};
  std::shared_ptr<PlatformControl> control_ = std::make_shared<PlatformControl>();
};

TEST_F(ControlSocketTest, MakesAPrivateFolderAndSocketAndAnswersEachLine) {
  const auto folder = dir_.path() / "control";
  const auto path = folder / "platform.sock";
  auto socket = listen(path);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  EXPECT_EQ(mode(folder), fs::perms::owner_all);
  EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::socket);
  EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write);

  Client c(path);
  ASSERT_TRUE(c.connected());
  // Two requests in one write, a carriage return, a blank line and a broken line.
  c.send("{\"action\":\"add_session\",\"id\":\"a\"}\r\n\n{\"action\":\"state\"}\n{\"act");
  // The first answer belongs to add_session. The \r before \n is accepted, and the blank line gets
  // no answer, since the next line answered is state.
  EXPECT_EQ(c.line(), R"({"action":"add_session","ok":true,"error":null,"value":null})");
  const auto state = nlohmann::json::parse(c.line().value_or("null"));
  EXPECT_EQ(state["value"]["sessions"][0]["id"], "a");
  // These bytes complete the broken "{\"act" into an unknown action "nap". \xff\xfe is not JSON,
  // and [1,2] is JSON but not an object, so each gets its own error line.
  c.send("ion\":\"nap\"}\n\xff\xfe\n[1,2]\n");
  EXPECT_EQ(c.line(), R"({"action":"nap","ok":false,"error":"unknown action \"nap\"","value":null})");
  EXPECT_EQ(c.line(), R"({"action":null,"ok":false,"error":"not valid JSON","value":null})");
  EXPECT_EQ(c.line(), R"({"action":null,"ok":false,"error":"expected a JSON object with a string \"action\"","value":null})");

  socket->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));  // the socket file goes with it
  EXPECT_EQ(c.line(), std::nullopt);                    // and so do the connections
}

// An unset or empty variable is success with no socket. The variable is unset after use so it does
// not leak into later tests.
TEST_F(ControlSocketTest, ListensOnlyWhereTheVariableNamesAPath) {
  const std::string variable(kControlVariable);
  ::unsetenv(variable.c_str());
  auto none = start_control_socket_from_environment(control_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  ::setenv(variable.c_str(), "", 1);
  none = start_control_socket_from_environment(control_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  const auto path = dir_.path() / "env.sock";
  ::setenv(variable.c_str(), path.c_str(), 1);
  auto socket = start_control_socket_from_environment(control_);
  ::unsetenv(variable.c_str());
  ASSERT_TRUE(socket.has_value()) << socket.error();
  ASSERT_NE(*socket, nullptr);
  EXPECT_EQ((*socket)->path(), path.string());
  EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::socket);
}

TEST_F(ControlSocketTest, RefusesFoldersAndPathsThatAreNotPrivateToTheUser) {
  const auto open_folder = dir_.path() / "open";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const auto linked = dir_.path() / "linked";
  fs::create_directory_symlink(dir_.path(), linked);
  const auto taken = dir_.path() / "taken";
  std::ofstream(taken) << "x";

  // In order: a folder readable by group and others, a folder reached through a symlink, a regular
  // file, a relative path, and a 121-byte path over the 107 bytes named in the message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(open_folder / "s").string(), "the folder " + open_folder.string() + " is open to other users (it must have mode 0700)"},
      {(linked / "s").string(), linked.string() + " is not a folder"},
      {taken.string(), taken.string() + " exists and is not a socket"},
      {"relative/s", "relative/s is not an absolute path of a file"},
      {"/" + std::string(120, 'x'), "the path /" + std::string(120, 'x') + " is longer than 107 bytes"},
  };
  for (const auto& [path, text] : cases) {
    auto r = ControlSocket::listen(path, control_);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_TRUE(fs::exists(taken));  // nothing is removed that is not a socket

  // Only the superuser can give a folder to someone else; others check the rest.
  if (::geteuid() == 0) {
    const auto foreign = dir_.path() / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = ControlSocket::listen((foreign / "s").string(), control_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the folder " + foreign.string() + " is not this user's own");
  }
}

TEST_F(ControlSocketTest, ReplacesALeftOverSocketButNotALiveOne) {
  const auto path = dir_.path() / "platform.sock";
  {
    // A socket file whose program has gone.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  auto first = listen(path);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = listen(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "another program listens at " + path.string());
  Client c(path);  // the first one still serves
  c.send("{\"action\":\"log\"}\n");
  EXPECT_EQ(c.line(), R"({"action":"log","ok":true,"error":null,"value":[]})");
}

TEST_F(ControlSocketTest, BoundsLinesAndConnections) {
  const auto path = dir_.path() / "platform.sock";
  auto socket = listen(path);
  ASSERT_TRUE(socket.has_value()) << socket.error();

  Client big(path);
  // kMaxLineBytes + 1 spaces with no newline go over the limit before a line ends. The server
  // answers once and then closes the connection.
  big.send(std::string(kMaxLineBytes + 1, ' '));
  EXPECT_EQ(big.line(), R"({"action":null,"ok":false,"error":"a request line is longer than 4194304 bytes","value":null})");
  EXPECT_EQ(big.line(), std::nullopt);  // and the connection ends

  std::vector<std::unique_ptr<Client>> clients;
  // Each client waits for its answer, so all kMaxConnections connections are surely accepted
  // before the extra one arrives.
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    clients.push_back(std::make_unique<Client>(path));
    clients.back()->send("{\"action\":\"log\"}\n");
    ASSERT_TRUE(clients.back()->line().has_value());
  }
  Client extra(path);
  EXPECT_EQ(extra.line(), R"j({"action":null,"ok":false,"error":"too many control connections (at most 8)","value":null})j");
  EXPECT_EQ(extra.line(), std::nullopt);
  // A connection that ends makes room.
  clients.pop_back();
  const auto answered = [&] {
    Client again(path);
    again.send("{\"action\":\"log\"}\n");
    const auto answer = again.line();
    return answer && answer->starts_with(R"({"action":"log")");
  };
  EXPECT_TRUE(pordavix::test::wait_until(answered, pordavix::test::kWaitLimit, std::chrono::milliseconds(10)))
      << "no room after a connection ended";
}

}  // namespace
}  // namespace pordavix::platform::control
