// link: pordavix_desktop_shell_gtk pordavix_test_fixture_assets
// One running instance per user: a second launch of this test executable (through the GTK
// shell's build) hands its arguments and folder to the first and exits 0; the lock file and the
// socket are close-on-exec; a socket file left by a dead instance does not block a new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "desktop/shell/gtk/gtk_shell.hpp"
#include "desktop/shell/single_instance.hpp"
#include "support/child_wait.hpp"
#include "support/shell_temp_folder.hpp"

extern char** environ;

namespace pordavix::desktop {
const AssetTable& test_fixture_assets();
}

using namespace pordavix;
using namespace pordavix::desktop;
using test_support::ShellTempFolder;

namespace {

constexpr const char* kChildFolder = "PDX_SINGLE_INSTANCE_CHILD_FOLDER";
constexpr const char* kIdentifier = "com.pordavix.desktop";

// The second launch: builds the real shell, which must hand over and end the process with 0.
int child_main(const char* folder) {
  base::Runtime runtime(1, 1, "child-rt");
  auto ctx = app_context(AssetStore(test_fixture_assets()));
  if (!ctx) return 4;
  GtkShellOptions options;
  options.args = {"--from-second-launch", "two words"};
  options.cwd = "/second/launch/folder";
  options.runtime_folder = folder;
  auto shell = GtkShell::build(std::move(*ctx), runtime, std::move(options));
  // Reaching this point means the launch was not handed over.
  return shell ? 3 : 5;
}

// Starts this executable as a second launch and returns its exit status.
int run_second_launch(const std::string& folder) {
  const std::string var = std::string(kChildFolder) + "=" + folder;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(var.c_str()));
  env.push_back(const_cast<char*>("DISPLAY="));  // it must not need a display
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) return -1;
  auto status = pordavix::test::wait_child_for(pid, std::chrono::seconds(30));
  if (!status) (void)pordavix::test::stop_child(pid);
  return pordavix::test::exit_code_of(status);
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::unique_ptr<SingleInstance> acquire_primary(const std::string& folder) {
  auto r = SingleInstance::acquire(kIdentifier, folder, HandOver{{}, "/"});
  if (!r || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*r)) return nullptr;
  return std::move(std::get<std::unique_ptr<SingleInstance>>(*r));
}

}  // namespace

TEST(ShellSingleInstance, SecondLaunchHandsOverAndExitsZero) {
  ShellTempFolder dir;
  auto primary = acquire_primary(dir.path());
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->socket_path(), dir / "com.pordavix.desktop-sic");
  auto [tx, rx] = base::unbounded_channel<HandOver>();
  primary->start([tx = tx](HandOver h) { tx.send(std::move(h)); });

  EXPECT_EQ(run_second_launch(dir.path()), 0);
  auto h = rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->args, (std::vector<std::string>{"--from-second-launch", "two words"}));
  EXPECT_EQ(h->cwd, "/second/launch/folder");

  // Every launch is handed over, one after the other.
  EXPECT_EQ(run_second_launch(dir.path()), 0);
  EXPECT_TRUE(rx.recv_for(std::chrono::seconds(10)));
}

TEST(ShellSingleInstance, LockAndSocketAreCloseOnExecAndNamedFromTheIdentifier) {
  ShellTempFolder dir;
  auto primary = acquire_primary(dir.path());
  ASSERT_TRUE(primary);
  EXPECT_TRUE(cloexec(primary->lock_fd()));
  EXPECT_TRUE(cloexec(primary->socket_fd()));
  EXPECT_EQ(::access((dir / "com.pordavix.desktop-sim").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir / "com.pordavix.desktop-sic").c_str(), F_OK), 0);
  // While it runs, the lock is held against others.
  const int other = ::open((dir / "com.pordavix.desktop-sim").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  primary->release();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_NE(::access((dir / "com.pordavix.desktop-sic").c_str(), F_OK), 0);
}

TEST(ShellSingleInstance, StaleSocketOfADeadInstanceIsReplaced) {
  ShellTempFolder dir;
  test_support::write_text(dir / "com.pordavix.desktop-sic", "left behind");
  auto primary = acquire_primary(dir.path());
  ASSERT_TRUE(primary);
  auto [tx, rx] = base::unbounded_channel<HandOver>();
  primary->start([tx = tx](HandOver h) { tx.send(std::move(h)); });
  EXPECT_EQ(run_second_launch(dir.path()), 0);
  EXPECT_TRUE(rx.recv_for(std::chrono::seconds(10)));
}

TEST(ShellSingleInstance, ReleasedInstanceLetsTheNextOneRun) {
  ShellTempFolder dir;
  auto first = acquire_primary(dir.path());
  ASSERT_TRUE(first);
  first->release();
  auto second = acquire_primary(dir.path());
  EXPECT_TRUE(second);
}

TEST(ShellSingleInstance, HandOverMessages) {
  const HandOver h{{"a", "b c", "ü"}, "/tmp/x"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  for (const char* bad : {"", "{}", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
    EXPECT_FALSE(decode_handover(bad)) << bad;
  }
}

int main(int argc, char** argv) {
  if (const char* folder = std::getenv(kChildFolder)) return child_main(folder);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
