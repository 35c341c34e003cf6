// link: pordavix_platform_system
// The one rule for a private folder: made with mode 0700 when missing; refused, and left as it
// is, when it is not a real folder, not the effective user's own, or open to others.
#include "platform/system/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"

namespace pordavix::platform {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PrivateFolder, MadeWhenMissingRefusedAndNeverRepairedOtherwise) {
  pordavix::test::TempDir dir{"pdx-private"};
  const auto at = [&](const char* name) { return dir.path() / name; };
  const auto folder_with_mode = [](unsigned mode) {
    return [mode](const fs::path& p) {
      fs::create_directory(p);
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // what is there before
    std::string error;                          // empty: accepted, and the folder is 0700
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, ""},
      {"own", folder_with_mode(0700), ""},
      {"group", folder_with_mode(0750), "the folder {} is open to other users (it must have mode 0700)"},
      {"world", folder_with_mode(01777), "the folder {} is open to other users (it must have mode 0700)"},
      {"link", [&](const fs::path& p) { fs::create_directory_symlink(dir.path(), p); }, "{} is not a folder"},
      {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }, "{} is not a folder"},
  };
  for (const auto& c : cases) {
    const auto path = at(c.name);
    c.make(path);
    const auto before = mode_of(path);
    auto r = ensure_private_folder(path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(mode_of(path), 0700u) << c.name;
      continue;
    }
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, path.string());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), expected) << c.name;
    EXPECT_EQ(mode_of(path), before) << c.name << ": its mode was changed";
  }
  auto r = ensure_private_folder(at("no-parent") / "child");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot make the folder " + (at("no-parent") / "child").string() + ": No such file or directory");
}

// Only the superuser can give a folder to someone else: another user's folder is refused,
// closed or open, and its mode is never touched.
TEST(PrivateFolder, AnotherUsersFolderIsRefusedWhateverItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to make another user's folder";
  pordavix::test::TempDir dir{"pdx-private"};
  for (const unsigned mode : {0700u, 0777u}) {
    const auto path = dir.path() / ("foreign-" + std::to_string(mode));
    fs::create_directory(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto r = ensure_private_folder(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the folder " + path.string() + " is not this user's own");
    EXPECT_EQ(mode_of(path), mode);
  }
}

}  // namespace
}  // namespace pordavix::platform
