// The configure check of the updater's key file (desktop/appcfg/minisign_key.cmake) against the
// updater's own reader: both accept the same files, real minisign keys and their near misses, so
// a packager's key is refused at configure time exactly when the program could not use it.
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/updater/minisign.hpp"
#include "support/temp_dir.hpp"
#include "support/upd_fixtures.hpp"

namespace pordavix::desktop::upd_test {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// CMake wraps its messages: the output with every run of white space made one space.
std::string one_line(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!out.empty() && out.back() != ' ')) out += blank ? ' ' : c;
  }
  return out;
}

struct CheckRun {
  bool passed = false;
  std::string output;
};

// Runs the check, as the configure does, on the file that PORDAVIX_UPDATER_PUBKEY_FILE names.
CheckRun run_check(const fs::path& dir, const fs::path& key_file) {
  const auto script = dir / "check.cmake";
  std::ofstream(script) << "include(\"" << (source_dir() / "desktop/appcfg/minisign_key.cmake").string() << "\")\n"
                        << "set(PORDAVIX_UPDATER_PUBKEY_FILE \"" << key_file.string() << "\")\n"
                        << "pordavix_check_minisign_public_key(PORDAVIX_UPDATER_PUBKEY_FILE)\n";
  CheckRun run;
  FILE* p = ::popen(("'" PORDAVIX_CMAKE_COMMAND "' -P '" + script.string() + "' 2>&1").c_str(), "r");
  if (p == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(p);
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.output = one_line(run.output);
  return run;
}

TEST(UpdKeyFileCheck, TheConfigureAcceptsExactlyTheKeysTheUpdaterReads) {
  // test.pub and test.key are a pair made by Debian's `minisign -G` (a comment of 55 characters).
  const auto debian_key = fixture("test.pub");
  const auto comment = debian_key.substr(0, debian_key.find('\n'));
  const auto key = debian_key.substr(comment.size() + 1, 56);
  ASSERT_EQ(comment + "\n" + key + "\n", debian_key);
  const struct {
    const char* what;
    std::string text;
    bool usable;
  } cases[] = {
      {"a key from Debian's minisign -G", debian_key, true},
      {"the repository's key (a newer minisign: \"public key:\")", read_file(source_dir() / "keys/updater.pub"), true},
      {"a key id with leading zero bytes (a shorter comment)", "untrusted comment: minisign public key 22B810\n" + key + "\n", true},
      {"nothing after the comment's start", "untrusted comment:\n" + key, true},
      {"Windows line ends", comment + "\r\n" + key + "\r\n", true},
      {"empty lines at the end", comment + "\n" + key + "\n\n\r\n\r", true},
      {"comment bytes that are no text (30 a0 and 00)", "untrusted comment: 0\xa0 \0\n"s + key + "\n", true},
      {"the comment line alone", comment + "\n", false},
      {"the key line alone", key + "\n", false},
      {"another first line", "minisign public key\n" + key + "\n", false},
      {"an empty line first", "\n" + debian_key, false},
      {"an empty line between", comment + "\n\n" + key + "\n", false},
      {"a line after the key", debian_key + "trusted comment: x\n", false},
      {"a space after the key", comment + "\n" + key + " \n", false},
      {"two carriage returns after the key", comment + "\n" + key + "\r\r\n", false},
      {"two carriage returns in an empty line at the end", comment + "\n" + key + "\n\r\r\n", false},
      {"a key line one character short", comment + "\n" + key.substr(0, 55) + "\n", false},
      {"a key line one character long", comment + "\n" + key + "A\n", false},
      {"padding after the key", comment + "\n" + key + "=\n", false},
      {"URL-safe base64", comment + "\n" + key.substr(0, 20) + "-" + key.substr(21) + "\n", false},
      {"a key of another algorithm (\"ED\")", comment + "\n" + "RU" + key.substr(2) + "\n", false},
      {"the secret key", fixture("test.key"), false},
      {"an empty file", "", false},
  };
  test::TempDir dir("pdx-key-check");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(updater::read_public_key(c.text).has_value(), c.usable) << "the updater's reader";
    const auto file = dir.path() / "key.pub";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    const auto run = run_check(dir.path(), file);
    EXPECT_EQ(run.passed, c.usable) << run.output;
    if (!c.usable) {
      // One error, the check's own, naming the variable and the file.
      EXPECT_EQ(run.output.find("CMake Error"), run.output.rfind("CMake Error")) << run.output;
      EXPECT_NE(run.output.find("PORDAVIX_UPDATER_PUBKEY_FILE names " + file.string() + ","), std::string::npos)
          << run.output;
    }
  }
}

TEST(UpdKeyFileCheck, AMissingFileOrAFolderIsRefusedByName) {
  test::TempDir dir("pdx-key-check");
  for (const auto& path : {dir.path() / "missing.pub", dir.path()}) {
    const auto run = run_check(dir.path(), path);
    EXPECT_FALSE(run.passed) << path;
    EXPECT_NE(run.output.find("PORDAVIX_UPDATER_PUBKEY_FILE names " + path.string() + ", which is not a file"),
              std::string::npos)
        << run.output;
  }
}

}  // namespace
}  // namespace pordavix::desktop::upd_test
