// link: pordavix_core_config
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "support/temp_dir.hpp"

using namespace pordavix::core;
namespace fs = std::filesystem;
using pordavix::test::read_file;
using pordavix::test::write_file;

namespace {

bool is_uuid_v4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

Config golden_config() {
  Config c;
  c.device_id = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  c.telemetry_installation_id = "11111111-2222-4333-8444-555555555555";
  c.telemetry_install_reported = true;
  // The literal is split after the second hex escape because a hex escape in C++ keeps consuming
  // hex digits, so the following 'c' would otherwise join it. The name mixes a quote, a backslash,
  // a tab, a control byte and multi-byte UTF-8, so the golden file pins how each is escaped.
  c.computer_name = "K\xC3\xBC" "che \"PC\" \\ tab\there\x01 \xE2\x9C\x93";
  // Port 0 with a remembered last_auto_port shows that both are saved independently of each other.
  c.port = 0;
  c.last_auto_port = 53117;
  c.autostart = false;
  c.bluetooth_enabled = true;
  c.bluetooth_approved_devices = {"phone-b"};
  c.ui_language = "de";
  // Both optional fields are nullopt here, so the golden layout also covers how absent last_seen
  // and platform are written; the name ends in a newline to be escaped.
  c.paired_devices.push_back(
      {"phone-a", "Ana's phone\n", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
       1700000000000ULL, std::nullopt, std::nullopt});
  // paired_at is the largest uint64_t, so the saved and reloaded number must keep all 20 digits
  // without going through a double.
  c.paired_devices.push_back(
      {"phone-b", "Bo", "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752",
       18446744073709551615ULL, 1700000123456ULL, ClientPlatform::Ios});
  return c;
}

// The source tree comes from the test environment: a compiler cache may make __FILE__ relative.
fs::path golden_path() {
  const char* source = std::getenv("PORDAVIX_SOURCE_DIR");
  // Without the variable, the golden file is looked for beside this source file.
  const fs::path tests = source != nullptr ? fs::path(source) / "tests" / "core" : fs::path(__FILE__).parent_path();
  return tests / "data" / "config_saved.golden.json";
}

}  // namespace

// The path's two missing folders show that save creates the parent folders before writing.
TEST(ConfigFile, SavedLayoutMatchesGoldenFileByteForByte) {
  const pordavix::test::TempDir dir{"pdx-config"};
  const fs::path path = dir.path() / "nested" / "Pordavix" / "config.json";
  ASSERT_TRUE(golden_config().save(path));
  const std::string golden = read_file(golden_path());
  // An unreadable or absent golden file would otherwise surface only as a long text mismatch on
  // the next line.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(read_file(path), golden);
  // And the golden file reads back as the same record.
  auto loaded = Config::load_with_status(golden_path());
  EXPECT_EQ(loaded.status, ConfigLoadStatus::Loaded);
  EXPECT_EQ(loaded.config, golden_config());
}

// The expected text fixes the key order, the two-space indent, null for each absent optional and
// no newline after the closing brace.
TEST(ConfigFile, DefaultsAreSavedWithEveryKeyInOrder) {
  Config c = Config::defaults();
  // Defaults take the name from the operating system (see ComputerNameRule), so a fixed name keeps
  // the expected text predictable.
  c.computer_name = "Desk";
  const std::string expected = "{\n"
                               "  \"device_id\": \"" + c.device_id + "\",\n"
                               "  \"telemetry_installation_id\": \"" + c.telemetry_installation_id + "\",\n"
                               "  \"telemetry_install_reported\": false,\n"
                               "  \"computer_name\": \"Desk\",\n"
                               "  \"port\": 0,\n"
                               "  \"last_auto_port\": null,\n"
                               "  \"autostart\": true,\n"
                               "  \"bluetooth_enabled\": false,\n"
                               "  \"bluetooth_approved_devices\": [],\n"
                               "  \"ui_language\": null,\n"
                               "  \"last_run_version\": null,\n"
                               "  \"paired_devices\": []\n"
                               "}";
  EXPECT_EQ(c.to_file_text(), expected);
}

// A missing file is reported as Missing rather than Invalid, with defaults and two freshly
// generated version 4 UUIDs.
TEST(ConfigFile, MissingFileGivesDefaultsWithTwoNewIds) {
  const pordavix::test::TempDir dir{"pdx-config"};
  auto r = Config::load_with_status(dir.path() / "config.json");
  EXPECT_EQ(r.status, ConfigLoadStatus::Missing);
  EXPECT_TRUE(is_uuid_v4(r.config.device_id));
  EXPECT_TRUE(is_uuid_v4(r.config.telemetry_installation_id));
  // The device id and the telemetry id are generated separately, so they must differ.
  EXPECT_NE(r.config.device_id, r.config.telemetry_installation_id);
  EXPECT_TRUE(r.config.autostart);
  EXPECT_FALSE(r.config.bluetooth_enabled);
  EXPECT_EQ(r.config.port, 0);
  EXPECT_FALSE(r.config.last_auto_port);
  EXPECT_TRUE(r.config.paired_devices.empty());
  // A second load makes new ids.
  EXPECT_NE(Config::load(dir.path() / "config.json").device_id, r.config.device_id);
}

// Parsing accepts an empty object and leading or trailing spaces, CR, LF and tabs around the
// value; each absent key takes its default, and absent ids are generated.
TEST(ConfigFile, PartialFilesFillTheRestWithDefaults) {
  auto empty = Config::parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(is_uuid_v4(empty->device_id));
  EXPECT_TRUE(is_uuid_v4(empty->telemetry_installation_id));

  auto named = Config::parse(" \r\n\t{\"computer_name\": \"Studio\"}\n\n ");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->computer_name, "Studio");
  EXPECT_TRUE(named->autostart);
  EXPECT_TRUE(is_uuid_v4(named->device_id));

  // Members in any order; null for the optional keys means absent.
  auto reordered = Config::parse(
      R"({"paired_devices":[{"paired_at":5,"token_hash":"h","name":"n","device_id":"d"}],"port":8080,)"
      R"("last_auto_port":null,"ui_language":null,"last_run_version":"0.1.0","device_id":"x"})");
  // Keys are matched by name, not position, both at the top level and inside a paired device.
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->port, 8080);
  EXPECT_EQ(reordered->device_id, "x");
  EXPECT_EQ(reordered->last_run_version, "0.1.0");
  ASSERT_EQ(reordered->paired_devices.size(), 1u);
  EXPECT_EQ(reordered->paired_devices[0].paired_at, 5u);
  // A device with no last_seen or platform key gets nullopt for each.
  EXPECT_FALSE(reordered->paired_devices[0].last_seen);
  EXPECT_FALSE(reordered->paired_devices[0].platform);
}

// The unknown "future" object has a repeated key "a" inside it and is still accepted, whereas a
// repeated unknown key at the top level is rejected in BrokenFilesLoadAsDefaults.
TEST(ConfigFile, UnknownKeysAreSkippedAndNotWrittenBack) {
  const pordavix::test::TempDir dir{"pdx-config"};
  const fs::path path = dir.path() / "config.json";
  write_file(path, R"({"future":{"a":[1,2,{"b":null}],"a":3.5},"computer_name":"Den","later":"x",)"
                   R"("paired_devices":[{"device_id":"d","name":"n","token_hash":"h","paired_at":1,)"
                   R"("colour":[true]}]})");
  auto r = Config::load_with_status(path);
  ASSERT_EQ(r.status, ConfigLoadStatus::Loaded);
  EXPECT_EQ(r.config.computer_name, "Den");
  ASSERT_EQ(r.config.paired_devices.size(), 1u);
  // The saved text is rebuilt from the record alone, so unknown keys are dropped, and the reloaded
  // record still equals the loaded one.
  ASSERT_TRUE(r.config.save(path));
  const std::string saved = read_file(path);
  EXPECT_EQ(saved.find("future"), std::string::npos);
  EXPECT_EQ(saved.find("colour"), std::string::npos);
  EXPECT_EQ(Config::load(path), r.config);
}

// Each case carries device_id "keep": a file that is rejected as a whole must yield a fresh id and
// no devices, never a partly read record.
TEST(ConfigFile, BrokenFilesLoadAsDefaults) {
  const std::string dev = R"("device_id":"d","name":"n","token_hash":"h","paired_at":1)";
  struct Case {
    const char* what;
    std::string text;
  };
  // The NUL case builds the string with an explicit length of 21: the object is 20 characters, and
  // the 21st is the '\0' in the literal, which a plain C-string constructor would cut off.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"truncated", R"({"device_id":"keep","port":80)"},
      {"byte-order mark", "\xEF\xBB\xBF{\"device_id\":\"keep\"}"},
      {"not UTF-8", "{\"device_id\":\"keep\",\"computer_name\":\"\xFF\xFE\"}"},
      {"lone surrogate escape", R"({"device_id":"keep","computer_name":"\ud800"})"},
      {"not an object", R"(["device_id","keep"])"},
      {"trailing text", R"({"device_id":"keep"} x)"},
      {"two values", R"({"device_id":"keep"}{})"},
      {"comment", "{\"device_id\":\"keep\" /* c */}"},
      {"port too large", R"({"device_id":"keep","port":70000})"},
      {"port negative", R"({"device_id":"keep","port":-1})"},
      {"port with fraction", R"({"device_id":"keep","port":8080.0})"},
      {"port with exponent", R"({"device_id":"keep","port":8e3})"},
      {"port as text", R"({"device_id":"keep","port":"8080"})"},
      {"last_auto_port too large", R"({"device_id":"keep","last_auto_port":65536})"},
      {"null where not optional", R"({"device_id":"keep","autostart":null})"},
      {"wrong type for bool", R"({"device_id":"keep","bluetooth_enabled":1})"},
      {"approved list with a number", R"({"device_id":"keep","bluetooth_approved_devices":["a",2]})"},
      {"approved list null", R"({"device_id":"keep","bluetooth_approved_devices":null})"},
      {"duplicate key", R"({"device_id":"keep","device_id":"other"})"},
      {"duplicate unknown key", R"({"device_id":"keep","x":1,"x":1})"},
      {"device with unknown platform", "{\"device_id\":\"keep\",\"paired_devices\":[{" + dev + ",\"platform\":\"windows\"}]}"},
      {"device platform in capitals", "{\"device_id\":\"keep\",\"paired_devices\":[{" + dev + ",\"platform\":\"IOS\"}]}"},
      {"device without token_hash", R"({"device_id":"keep","paired_devices":[{"device_id":"d","name":"n","paired_at":1}]})"},
      {"device without paired_at", R"({"device_id":"keep","paired_devices":[{"device_id":"d","name":"n","token_hash":"h"}]})"},
      {"device with duplicate key", "{\"device_id\":\"keep\",\"paired_devices\":[{" + dev + ",\"name\":\"m\"}]}"},
      {"device paired_at negative", R"({"device_id":"keep","paired_devices":[{"device_id":"d","name":"n","token_hash":"h","paired_at":-5}]})"},
      {"device last_seen fraction", "{\"device_id\":\"keep\",\"paired_devices\":[{" + dev + ",\"last_seen\":1.5}]}"},
      {"device paired_at beyond u64", R"({"device_id":"keep","paired_devices":[{"device_id":"d","name":"n","token_hash":"h","paired_at":18446744073709551616}]})"},
      {"one good and one bad device", "{\"device_id\":\"keep\",\"paired_devices\":[{" + dev + "},{" + dev + ",\"platform\":7}]}"},
      {"device not an object", R"({"device_id":"keep","paired_devices":["d"]})"},
      {"NUL byte", std::string("{\"device_id\":\"keep\"}\0", 21)},
  };
  const pordavix::test::TempDir dir{"pdx-config"};
  // Each case is checked twice: once as text through parse and once as a file through
  // load_with_status, rewriting the same path each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Config::parse(c.text));
    const fs::path path = dir.path() / "config.json";
    write_file(path, c.text);
    auto r = Config::load_with_status(path);
    EXPECT_EQ(r.status, ConfigLoadStatus::Invalid);
    // "keep" must not survive, even though most cases fail only after the device_id key has been
    // read.
    EXPECT_NE(r.config.device_id, "keep");
    EXPECT_TRUE(is_uuid_v4(r.config.device_id));
    EXPECT_TRUE(r.config.paired_devices.empty());
  }
}

namespace {

// Gives the file to another user; false where that is refused (it needs root).
bool give_to_another_user(const fs::path& p) { return ::chown(p.c_str(), 4242, 4242) == 0 && ::geteuid() != 4242; }

// The skip message of a table whose cases in `skipped` could not be planted.
std::string not_run(const std::vector<std::string>& skipped) {
  // The names of the skipped cases are appended in brackets, so the skip message shows which cases
  // did not run.
  std::string text = "changing a file's owner is refused here (it needs root); not run:";
  for (const auto& what : skipped) text += " [" + what + "]";
  return text;
}

}  // namespace

// Only the user's own regular file, up to the size limit, is read, at the path or at the end of
// its links; the checks are made on the descriptor that is read.
TEST(ConfigFile, FilesNotTheUsersOwnOrTooLargeAreNotRead) {
  // Each planted file holds the golden text, so a file that is read loads as golden_config() and a
  // refused one does not.
  const std::string text = golden_config().to_file_text();
  struct Case {
    const char* what;
    // plant gets the config path and a second path in the same fresh folder for links to point at.
    std::function<bool(const fs::path& path, const fs::path& elsewhere)> plant;  // false: chown refused
    // The expected problem text is compared with r.problem exactly.
    std::string_view problem;  // empty: loads
  };
  // The padding is spaces ahead of valid text, and leading whitespace parses (see
  // PartialFilesFillTheRestWithDefaults), so only the size can make the file invalid. It has
  // (kConfigFileMaxBytes + 1 - text.size()) + text.size() = kConfigFileMaxBytes + 1 bytes.
  const auto over_limit = [&](const fs::path& p) {
    write_file(p, std::string(kConfigFileMaxBytes + 1 - text.size(), ' ') + text);
  };
  const std::vector<Case> cases = {
      {"owned by another user",
       [&](const fs::path& p, const fs::path&) {
         write_file(p, text);
         return give_to_another_user(p);
       },
       "owned by another user"},
      {"a symbolic link to another user's file",
       [&](const fs::path& p, const fs::path& elsewhere) {
         write_file(elsewhere, text);
         fs::create_symlink(elsewhere, p);
         // Only the link's target changes owner, so a check on the link itself would not catch it.
         return give_to_another_user(elsewhere);
       },
       "owned by another user"},
      {"a symbolic link to a folder",
       [&](const fs::path& p, const fs::path& elsewhere) {
         // Through the link, the path leads to a folder, which must be refused as not a regular
         // file.
         fs::create_directory(elsewhere);
         fs::create_symlink(elsewhere, p);
         return true;
       },
       "not a regular file"},
      {"a symbolic link to a file over the limit",
       [&](const fs::path& p, const fs::path& elsewhere) {
         // The oversized file is reached only through the link, so the size is taken from the file
         // the link leads to.
         over_limit(elsewhere);
         fs::create_symlink(elsewhere, p);
         return true;
       },
       "larger than 16 MiB"},
      {"one byte over the limit",
       [&](const fs::path& p, const fs::path&) {
         over_limit(p);
         return true;
       },
       "larger than 16 MiB"},
      {"a folder", [&](const fs::path& p, const fs::path&) { return fs::create_directory(p); }, "not a regular file"},
      {"exactly at the limit",
       [&](const fs::path& p, const fs::path&) {
         // Exactly kConfigFileMaxBytes bytes still loads, so the limit includes its own value.
         write_file(p, std::string(kConfigFileMaxBytes - text.size(), '\n') + text);
         return true;
       },
       ""},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pordavix::test::TempDir dir{"pdx-config"};
    const fs::path path = dir.path() / "config.json";
    // Each case gets a fresh folder, so links and planted files from one case cannot affect the
    // next.
    if (!c.plant(path, dir.path() / "elsewhere.json")) {
      skipped.emplace_back(c.what);
      continue;
    }
    const auto r = Config::load_with_status(path);
    if (c.problem.empty()) {
      EXPECT_EQ(r.status, ConfigLoadStatus::Loaded);
      EXPECT_EQ(r.config, golden_config());
      continue;
    }
    EXPECT_EQ(r.status, ConfigLoadStatus::Invalid);
    EXPECT_EQ(r.problem, c.problem);
    // A refused file gives defaults with a new id, not the golden device_id.
    EXPECT_NE(r.config.device_id, golden_config().device_id);
    EXPECT_TRUE(r.config.paired_devices.empty());
  }
  // The skip is raised after the loop, so the cases that could be planted are still checked.
  if (!skipped.empty()) GTEST_SKIP() << not_run(skipped);
}

// A dotfile manager's link to the user's own file: read through it, and a save replaces the
// file it leads to (beside which its temporary files lie), keeping the link as it was.
TEST(ConfigFile, ALinkToTheUsersOwnFileIsReadAndSavedThroughAndStaysALink) {
  const struct {
    const char* what;
    std::function<void(const fs::path& link, const fs::path& target)> make;
  } cases[] = {
      {"a relative link",
       [](const fs::path& link, const fs::path& target) {
         // A relative link is resolved from the link's own folder:
         // Pordavix/../dotfiles/pordavix.json.
         fs::create_symlink(fs::path("..") / "dotfiles" / target.filename(), link);
       }},
      {"an absolute link to a relative link",
       [](const fs::path& link, const fs::path& target) {
         const fs::path middle = link.parent_path() / "middle.json";
         fs::create_symlink(fs::path("..") / "dotfiles" / target.filename(), middle);
         // The outer link holds an absolute path to the middle link, which is relative, so the
         // file is reached through two links of different kinds.
         fs::create_symlink(middle, link);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pordavix::test::TempDir dir{"pdx-config"};
    fs::create_directory(dir.path() / "Pordavix");
    fs::create_directory(dir.path() / "dotfiles");
    const fs::path path = dir.path() / "Pordavix" / "config.json";
    const fs::path target = dir.path() / "dotfiles" / "pordavix.json";
    write_file(target, golden_config().to_file_text());
    c.make(path, target);
    // The link's text is recorded so that after the save it can be compared word for word, not
    // only by where it leads.
    const fs::path link_text = fs::read_symlink(path);

    const auto r = Config::load_with_status(path);
    ASSERT_EQ(r.status, ConfigLoadStatus::Loaded) << r.problem;
    Config changed = r.config;
    EXPECT_EQ(changed, golden_config());
    // Adding a device makes the new content differ from the old, so the file's text shows whether
    // the save wrote to the target.
    changed.upsert_paired_device({"phone-c", "Cy", std::string(64, 'c'), 1700000200000ULL, std::nullopt, std::nullopt});
    ASSERT_TRUE(changed.save(path));

    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), link_text);
    EXPECT_EQ(read_file(target), changed.to_file_text());
    // The replaced file is readable and writable by its owner alone.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Config::load(path), changed);
    // Only the link (and the middle one), the target and nothing else.
    std::size_t files = 0;
    for (const auto& folder : {dir.path() / "Pordavix", dir.path() / "dotfiles"})
      files += static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    // Only the outer link and the target are expected, plus the middle link when the case has one;
    // any temporary file left beside either would raise the count.
    EXPECT_EQ(files, fs::exists(fs::symlink_status(dir.path() / "Pordavix" / "middle.json")) ? 3u : 2u);

    // A leftover temporary name beside the target shows that remove_stale_temporary_files follows
    // the link to the target's folder, removes that one file and leaves the target.
    write_file(dir.path() / "dotfiles" / "pordavix.json.tmp-0123456789ab", "{}");
    EXPECT_EQ(remove_stale_temporary_files(path), 1u);
    EXPECT_TRUE(fs::exists(target));
  }
}

// A link whose file does not exist yet (a fresh dotfile folder) is a missing file; the save
// makes the file, folders included, and keeps the link.
TEST(ConfigFile, ALinkThatLeadsNowhereIsAMissingFileThatTheSaveMakes) {
  const pordavix::test::TempDir dir{"pdx-config"};
  const fs::path path = dir.path() / "config.json";
  const fs::path target = dir.path() / "dotfiles" / "pordavix" / "config.json";
  // The target and its two folders do not exist yet, so the link leads nowhere.
  fs::create_symlink(target, path);
  const auto r = Config::load_with_status(path);
  EXPECT_EQ(r.status, ConfigLoadStatus::Missing);
  EXPECT_TRUE(is_uuid_v4(r.config.device_id));
  // The save must create the dotfiles folders and write the file through the link rather than
  // replace the link itself.
  ASSERT_TRUE(r.config.save(path));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), target);
  // Loading the target directly and through the link gives the same record.
  EXPECT_EQ(Config::load_with_status(target).config, r.config);
  EXPECT_EQ(Config::load(path), r.config);
}

// Through a link, a save replaces only the user's own regular file: anything else the link
// leads to is left as it is, and so is the link.
TEST(ConfigFile, TheSaveReplacesNothingButTheUsersOwnFileThroughALink) {
  // Each case puts something other than the user's own regular file behind the link; the save must
  // fail and change nothing.
  const struct {
    const char* what;
    std::function<bool(const fs::path& target)> plant;  // false: chown refused
  } cases[] = {
      {"a folder", [](const fs::path& t) { return fs::create_directory(t); }},
      {"another user's file",
       [](const fs::path& t) {
         write_file(t, "theirs");
         return give_to_another_user(t);
       }},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pordavix::test::TempDir dir{"pdx-config"};
    const fs::path path = dir.path() / "config.json";
    const fs::path target = dir.path() / "elsewhere";
    if (!c.plant(target)) {
      skipped.emplace_back(c.what);
      continue;
    }
    fs::create_symlink(target, path);
    const auto saved = golden_config().save(path);
    ASSERT_FALSE(saved);
    // A refused target is reported as operation_not_permitted, not as a generic failure.
    EXPECT_EQ(saved.error(), std::errc::operation_not_permitted);
    EXPECT_TRUE(fs::is_symlink(path));
    // Only the other user's file has content to check; the folder case has none.
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_file(target), "theirs");
    }
    // Exactly two entries, the link and its target, show that no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
  if (!skipped.empty()) GTEST_SKIP() << not_run(skipped);
}

TEST(ConfigFile, InvalidFileIsKeptAsideUnderAnotherName) {
  const pordavix::test::TempDir dir{"pdx-config"};
  const fs::path path = dir.path() / "config.json";
  write_file(path, "{\"device_id\":");
  // The number is used as a millisecond timestamp, and the file is renamed to
  // config.json.invalid-<timestamp>.
  auto first = set_aside_invalid_config(path, 1700000000123ULL);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "config.json.invalid-1700000000123");
  EXPECT_EQ(read_file(*first), "{\"device_id\":");
  EXPECT_FALSE(fs::exists(path));
  // A second one in the same millisecond does not replace the first.
  write_file(path, "second");
  // The same timestamp again must yield a distinct name, so the first set-aside copy is not
  // overwritten.
  auto second = set_aside_invalid_config(path, 1700000000123ULL);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(read_file(*first), "{\"device_id\":");
  EXPECT_EQ(read_file(*second), "second");
}

TEST(ConfigFile, FailedSaveLeavesTheOldFileWhole) {
  const pordavix::test::TempDir dir{"pdx-config"};
  const fs::path path = dir.path() / "config.json";
  const Config old = golden_config();
  ASSERT_TRUE(old.save(path));
  const std::string before = read_file(path);

  // The system cuts the write short: a file-size limit below the new content's size.
  Config bigger = old;
  bigger.computer_name.assign(64 * 1024, 'x');
  // With SIGXFSZ ignored, a write past the file-size limit fails with an error instead of killing
  // the test process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // 4096 bytes is far below the 64 KiB name, so the write of the temporary file is cut short.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = bigger.save(path);
  // The old limit is restored before any assertion can end the test, so later tests write without
  // the 4096-byte cap.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_FALSE(result);

  // The failed save leaves the old file byte for byte as it was.
  EXPECT_EQ(read_file(path), before);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  // The folder holds only config.json, so the partly written temporary file was removed.
  EXPECT_EQ(files, 1u) << "the temporary file is removed";
}

TEST(ConfigFile, SaveReportsAFolderThatCannotBeMade) {
  const pordavix::test::TempDir dir{"pdx-config"};
  // A regular file named "blocker" stands where a folder is needed, so creating the parent folders
  // fails.
  write_file(dir.path() / "blocker", "x");
  auto r = Config::defaults().save(dir.path() / "blocker" / "Pordavix" / "config.json");
  ASSERT_FALSE(r);
  // The result carries a nonzero error code, not merely a failure flag.
  EXPECT_TRUE(r.error());
}

TEST(ConfigOps, UpdateLastRunVersion) {
  Config c = Config::defaults();
  // Starting from null, the first version is stored but reported as false, the same version again
  // is false, and only a change from a stored version is true.
  EXPECT_FALSE(c.update_last_run_version("0.1.8"));
  EXPECT_EQ(c.last_run_version, "0.1.8");
  EXPECT_FALSE(c.update_last_run_version("0.1.8"));
  EXPECT_TRUE(c.update_last_run_version("0.1.9"));
  EXPECT_EQ(c.last_run_version, "0.1.9");
  c.last_run_version = "";
  // An empty stored version counts as different from the new one, so true is returned.
  EXPECT_TRUE(c.update_last_run_version("0.1.9"));
}

TEST(ConfigOps, UpsertMovesTheDeviceToTheEnd) {
  Config c = Config::defaults();
  c.paired_devices = {{"a", "A", "ha", 1, {}, {}}, {"b", "B", "hb", 2, {}, {}}, {"c", "C", "hc", 3, {}, {}}};
  // An existing id is removed from its place and the new record is appended, so "a" moves from
  // first to last with its new fields.
  c.upsert_paired_device({"a", "A2", "ha2", 1, 9, ClientPlatform::Android});
  ASSERT_EQ(c.paired_devices.size(), 3u);
  EXPECT_EQ(c.paired_devices[0].device_id, "b");
  EXPECT_EQ(c.paired_devices[1].device_id, "c");
  EXPECT_EQ(c.paired_devices[2].name, "A2");
  // An id that is not yet in the list is appended at the end.
  c.upsert_paired_device({"d", "D", "hd", 4, {}, {}});
  EXPECT_EQ(c.paired_devices.size(), 4u);
  EXPECT_EQ(c.paired_devices.back().device_id, "d");
}

TEST(ConfigOps, TouchLastSeen) {
  std::vector<PairedDevice> list = {{"a", "A", "h", 1, {}, {}}, {"a", "A'", "h", 1, {}, {}}};
  auto before = list;
  // An id that is not in the list leaves the list unchanged.
  touch_last_seen(list, "zz", 77);
  EXPECT_EQ(list, before);
  // With the same id twice, only the first entry gets the new last_seen.
  touch_last_seen(list, "a", 77);
  EXPECT_EQ(list[0].last_seen, 77u);
  EXPECT_FALSE(list[1].last_seen);
}

TEST(ConfigOps, PlatformFieldAsTextAndOnAnObject) {
  std::string first = "{";
  // Right after "{" no comma is written; after an existing member, a comma comes first.
  serialize_platform_field(first, ClientPlatform::Android);
  EXPECT_EQ(first, R"({"platform":"android")");
  std::string later = R"({"device_name":"x")";
  serialize_platform_field(later, ClientPlatform::Ios);
  // The text form only appends, so a second call adds a second "platform" member rather than
  // replacing the first.
  serialize_platform_field(later, std::nullopt);
  EXPECT_EQ(later, R"({"device_name":"x","platform":"ios","platform":null)");

  nlohmann::ordered_json object = {{"device_name", "x"}};
  // On a JSON object, the key is set in place: nullopt writes null, and a later call overwrites it
  // in the same position.
  serialize_platform_field(object, std::nullopt);
  EXPECT_EQ(object.dump(), R"({"device_name":"x","platform":null})");
  serialize_platform_field(object, ClientPlatform::Ios);
  EXPECT_EQ(object.dump(), R"({"device_name":"x","platform":"ios"})");
}

TEST(ConfigOps, ComputerNameRule) {
  // No name gives "My PC", an empty name stays empty, and a name that is not valid UTF-8 is
  // replaced by "My PC".
  EXPECT_EQ(computer_name_from(std::nullopt), "My PC");
  EXPECT_EQ(computer_name_from(""), "");
  EXPECT_EQ(computer_name_from("DESKTOP-1"), "DESKTOP-1");
  EXPECT_EQ(computer_name_from("bad\xFF"), "My PC");
  ::setenv("COMPUTERNAME", "From-Env", 1);
  // COMPUTERNAME is read first and also feeds Config::defaults().
  EXPECT_EQ(read_os_computer_name(), "From-Env");
  EXPECT_EQ(Config::defaults().computer_name, "From-Env");
  ::unsetenv("COMPUTERNAME");
  // With the variable unset, another source still yields a name that is not empty.
  EXPECT_FALSE(read_os_computer_name().empty());
}
