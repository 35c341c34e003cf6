// link: pordavix_platform_system
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/system/environment.hpp"
#include "support/temp_dir.hpp"

using namespace pordavix::platform;
namespace fs = std::filesystem;

namespace {

// One environment case: a label, the variables, the account's home, and the two folders expected,
// with nullopt where none can be found.
struct Case {
  const char* what;
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> account_home;
  std::optional<fs::path> local_app_data;
  std::optional<fs::path> app_data;
};

// The Windows variables win even when empty; then absolute XDG variables; then HOME, then the
// account's home, with .local/state and .config appended.
TEST(Environment, WindowsFoldersAndTheirLinuxDefaults) {
  const Case cases[] = {
      {"windows names win", {{"LOCALAPPDATA", "/w/local"}, {"APPDATA", "/w/roaming"}, {"HOME", "/h"}},
       "/acct", "/w/local", "/w/roaming"},
      {"empty windows names still count", {{"LOCALAPPDATA", ""}, {"APPDATA", ""}, {"HOME", "/h"}},
       std::nullopt, "", ""},
      {"xdg variables", {{"XDG_STATE_HOME", "/x/state"}, {"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/h"}},
       std::nullopt, "/x/state", "/x/config"},
      {"home defaults", {{"HOME", "/h"}}, std::nullopt, "/h/.local/state", "/h/.config"},
      {"relative or empty xdg ignored", {{"XDG_STATE_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       std::nullopt, "/h/.local/state", "/h/.config"},
      {"account home when HOME unset", {}, "/acct", "/acct/.local/state", "/acct/.config"},
      {"account home when HOME empty", {{"HOME", ""}}, "/acct", "/acct/.local/state", "/acct/.config"},
      {"nothing resolvable", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  // A new FixedEnvironment for each case, so no variable carries over.
  for (const auto& c : cases) {
    FixedEnvironment env;
    env.vars = c.vars;
    env.home = c.account_home;
    EXPECT_EQ(local_app_data(env), c.local_app_data) << c.what;
    EXPECT_EQ(app_data(env), c.app_data) << c.what;
  }
}

TEST(Environment, ComputerName) {
  FixedEnvironment env;
  env.host = "debian-box";
  // Without COMPUTERNAME, the host name is used.
  EXPECT_EQ(computer_name_env(env), "debian-box");
  env.vars["COMPUTERNAME"] = "";
  // COMPUTERNAME, once set, replaces the host name even when empty.
  EXPECT_EQ(computer_name_env(env), "");  // set and empty is taken unchanged
  env.vars["COMPUTERNAME"] = "Caf\xc3\xa9-PC";
  EXPECT_EQ(computer_name_env(env), "Caf\xc3\xa9-PC");
  env.vars["COMPUTERNAME"] = "bad\xff";
  // A name that is not valid UTF-8 gives nullopt instead of a damaged string.
  EXPECT_EQ(computer_name_env(env), std::nullopt);
  env.vars.clear();
  env.host.reset();
  // With neither COMPUTERNAME nor a host name, there is no result.
  EXPECT_EQ(computer_name_env(env), std::nullopt);
}

// TMPDIR points at a fresh folder per test, so each test finds the pordavix-<euid> folder free to
// create or to plant.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    env_.vars["TMPDIR"] = root_.string();
  }
  fs::path expected() const { return root_ / ("pordavix-" + std::to_string(geteuid())); }
  pordavix::test::TempDir temp_dir_{"pdx-env"};
  // Declared after temp_dir_ so that temp_dir_ already exists when this path is taken from it.
  fs::path root_ = temp_dir_.path();
  FixedEnvironment env_;
};

TEST_F(TempDir, PrivateFolderCreatedWithMode0700) {
  auto dir = temp_dir(env_);
  ASSERT_EQ(dir, expected());
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call accepts the folder it made before.
  EXPECT_EQ(temp_dir(env_), expected());  // again: the same folder
}

TEST_F(TempDir, AFolderOpenToOthersIsRefusedAndLeftAsItIs) {
  fs::create_directory(expected());
  fs::permissions(expected(), fs::perms::all);
  // A folder open to everyone is refused, and its permissions are left as they were.
  EXPECT_EQ(temp_dir(env_), std::nullopt);
  EXPECT_EQ(fs::status(expected()).permissions() & fs::perms::all, fs::perms::all);
}

TEST_F(TempDir, SomethingElseInItsPlaceIsRefused) {
  fs::create_directory(root_ / "elsewhere");
  // A symlink to a real folder is refused, and so is a plain file in its place.
  fs::create_directory_symlink(root_ / "elsewhere", expected());
  EXPECT_EQ(temp_dir(env_), std::nullopt);
  fs::remove(expected());
  { std::ofstream(expected()) << "x"; }
  EXPECT_EQ(temp_dir(env_), std::nullopt);
}

TEST_F(TempDir, RelativeTmpdirFallsBackToTmp) {
  env_.vars["TMPDIR"] = "relative";
  auto dir = temp_dir(env_);
  ASSERT_TRUE(dir);
  // A TMPDIR that is not absolute is ignored, and /tmp is used.
  EXPECT_EQ(dir->parent_path(), "/tmp");
}

}  // namespace
