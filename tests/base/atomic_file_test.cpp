#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"

using pordavix::base::write_file_atomically;
using pordavix::test::read_file;
namespace fs = std::filesystem;

namespace {

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFile, ReplacesTheFileWholeWithTheGivenMode) {
  pordavix::test::TempDir dir;
  const auto path = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomically(path, "old", 0600));
  ASSERT_TRUE(write_file_atomically(path, "new and longer", 0644));
  EXPECT_EQ(read_file(path), "new and longer");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file is left beside it
}

TEST(AtomicFile, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  pordavix::test::TempDir dir;
  // The target is a folder that is not empty: the rename fails after the data was written.
  const auto target = dir.path() / "taken";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "x";
  auto r = write_file_atomically(target, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), EISDIR);
  EXPECT_EQ(entries(dir.path()), 1u);
  // A missing folder fails at once.
  EXPECT_FALSE(write_file_atomically(dir.path() / "missing" / "file", "data"));
}

TEST(AtomicFile, TmpSuffixTemporariesAreKnownByName) {
  struct Case {
    const char* name;
    bool temporary;
  };
  for (const auto& [name, temporary] : std::initializer_list<Case>{
           {"config.json.tmp-0123456789ab", true},
           {"config.json.tmp-ABCDEF012345", true},
           {"config.json.tmp-0123456789a", false},    // one digit short
           {"config.json.tmp-0123456789abc", false},  // one too many
           {"config.json.tmp-0123456789ag", false},
           {"config.json.bak-0123456789ab", false},
           {"other.json.tmp-0123456789ab", false},
           {"config.json", false},
       })
    EXPECT_EQ(pordavix::base::is_atomic_write_temporary(name, "config.json"), temporary) << name;

  // A write with that naming and the folder flush replaces the file and leaves nothing beside it.
  pordavix::test::TempDir dir;
  const auto path = dir.path() / "config.json";
  ASSERT_TRUE(write_file_atomically(
      path, "{}", {.temporary_name = pordavix::base::AtomicWriteOptions::TemporaryName::TmpSuffix, .sync_folder = true}));
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(entries(dir.path()), 1u);
}
