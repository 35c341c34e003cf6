// The install step's pieces: recognising the download, the private installer file, and the
// Windows command lines, checked against the Windows rules for reading a command line back.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/updater/installer.hpp"
#include "support/temp_dir.hpp"
#include "support/upd_fixtures.hpp"

namespace pordavix::desktop::upd_test {
namespace {

using namespace updater;

// CommandLineToArgvW's rules for the arguments after the program name: 2n backslashes and a
// quote give n backslashes and open or close quoting; 2n+1 backslashes and a quote give n
// backslashes and a literal quote; other backslashes are literal; blanks and tabs outside quotes
// separate arguments.
std::vector<std::string> windows_argv(std::string_view line) {
  // Splits a command line into arguments by the rules above. An empty or all-blank line gives an
  // empty list, not one empty argument.
  std::vector<std::string> out;
  std::size_t i = 0;
  // Each pass skips the blanks before an argument and reads exactly one argument. Blanks at the
  // end of the line stop the loop before an argument is pushed.
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    // Quoting is tracked per argument, so a blank or tab inside quotes stays part of it. Outside
    // quotes, a blank or tab ends the argument.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Counts a run of backslashes before deciding what it means, since that depends on whether a
      // quote follows. For example, three backslashes and a quote give one backslash and a literal
      // quote, and leave the quoting as it was.
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        // Four backslashes and a quote give two backslashes and toggle quoting. This is how a
        // closing quote after a trailing backslash is written, as in `"C:\my dir\\"`.
        arg.append(n / 2, '\\');
        if (n % 2 == 1)
          arg += '"';
        else
          quoted = !quoted;
        ++i;
      } else {
        // Backslashes with no quote after them are all kept, even at the very end of the line, as
        // in `C:\dir\`.
        arg.append(n, '\\');
        // Takes the next character only if it belongs to this argument. An unquoted blank is left
        // for the outer loop, which ends the argument there.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Pushed even when empty, so `""` reads back as one empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

// Each argument is quoted on its own and must read back as exactly one equal argument. Then all of
// them on one installer line must read back as the same list.
TEST(UpdInstaller, WindowsArgumentQuotingReadsBackUnchanged) {
  struct Case {
    std::string arg, quoted;
  };
  // In these cases an argument stays bare only when it is non-empty and has no blank, tab, quote,
  // slash or newline. Inside quotes, backslashes are doubled only before a quote (an escaped one
  // or the closing one), so `a\\b c` keeps its two backslashes.
  const Case cases[] = {
      {"", R"("")"},
      {"--minimized", "--minimized"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"/S", R"("/S")"},
      {"C:/x", R"("C:/x")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"line\nbreak", "\"line\nbreak\""},
  };
  std::vector<std::string> all;
  std::string joined;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted);
    EXPECT_EQ(windows_argv(c.quoted), std::vector<std::string>{c.arg});
    all.push_back(c.arg);
  }
  // All of them on one line come back as the same list.
  const auto params = exe_installer_parameters(InstallMode::Passive, all);
  auto read = windows_argv(params);
  // Asserted first so that slicing at begin() + 4 stays inside the list.
  ASSERT_GE(read.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(read.begin(), read.begin() + 4),
            (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));
  // The empty argument and the one with a newline come back in place, so no argument's quoting
  // spills into its neighbours.
  EXPECT_EQ(std::vector<std::string>(read.begin() + 4, read.end()), all);
}

TEST(UpdInstaller, InstallerParametersInTheirOrder) {
  const std::vector<std::string> args = {"--minimized", "C:\\Program Files\\x y", ""};
  // With no arguments the line ends at /ARGS, with no trailing blank.
  EXPECT_EQ(exe_installer_parameters(InstallMode::Passive, {}), "/P /UPDATE /R /ARGS");
  EXPECT_EQ(exe_installer_parameters(InstallMode::Passive, args),
            R"(/P /UPDATE /R /ARGS --minimized "C:\Program Files\x y" "")");
  EXPECT_EQ(exe_installer_parameters(InstallMode::Quiet, {}), "/S /UPDATE /R /ARGS");
  // The basic interface mode has no mode switch at all; the other flags keep their order.
  EXPECT_EQ(exe_installer_parameters(InstallMode::BasicUi, {}), "/UPDATE /R /ARGS");

  // The arguments are quoted one by one, joined, and then each quote is doubled inside
  // LAUNCHAPPARGS="...". So `"C:\Program Files\x y"` becomes `""C:\Program Files\x y""`, and the
  // empty argument `""` becomes `""""`. The package path is quoted here because it has slashes.
  EXPECT_EQ(msi_installer_parameters("/run/u/pordavix-update-1.msi", InstallMode::Passive, args),
            R"(/i "/run/u/pordavix-update-1.msi" /passive /promptrestart AUTOLAUNCHAPP=True )"
            R"(LAUNCHAPPARGS="--minimized ""C:\Program Files\x y"" """"")");
  EXPECT_EQ(msi_installer_parameters("C:\\Temp\\u.msi", InstallMode::Passive, {}),
            R"(/i C:\Temp\u.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")");

  // With SYSTEMROOT unset the bare program name is used. With it set, the path is
  // SYSTEMROOT\System32\msiexec.exe.
  platform::FixedEnvironment env;
  EXPECT_EQ(msiexec_path(env), "msiexec.exe");
  env.vars["SYSTEMROOT"] = "C:\\Windows";
  EXPECT_EQ(msiexec_path(env), "C:\\Windows\\System32\\msiexec.exe");

  // Mode names are case-sensitive: "Passive" is refused.
  EXPECT_EQ(parse_install_mode("passive"), InstallMode::Passive);
  EXPECT_EQ(parse_install_mode("basicUi"), InstallMode::BasicUi);
  EXPECT_EQ(parse_install_mode("quiet"), InstallMode::Quiet);
  EXPECT_EQ(parse_install_mode("Passive"), std::nullopt);
}

TEST(UpdInstaller, FormatByTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<PackageFormat> format;
  };
  // An argument built from a plain literal stops at its first zero byte, so "MZ\x90\x00..." is
  // three bytes; the two bytes "MZ" already mean Exe. The others show that one byte short of the
  // Msi signature, another PK record, a lone "M", reversed "ZM", empty input and a script have no
  // format.
  const Case cases[] = {
      {std::string("PK\x03\x04rest", 8), PackageFormat::Zip},
      {"MZ", PackageFormat::Exe},
      {"MZ\x90\x00...", PackageFormat::Exe},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), PackageFormat::Msi},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
      {std::string("PK\x05\x06", 4), std::nullopt},
      {"M", std::nullopt},
      {"ZM", std::nullopt},
      {"", std::nullopt},
      {"#!/bin/sh\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(detect_format(bytes_of(c.bytes)), c.format);
  }
}

TEST(UpdInstaller, UnpacksTheInstallerOfAZipArchive) {
  // The limit is 1 << 20 = 1048576 bytes. The archive's installer must come out byte for byte
  // equal to the plain fixture.
  auto exe = unpack_installer(fixture("installer.zip"), 1 << 20);
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(exe->format, PackageFormat::Exe);
  EXPECT_EQ(exe->bytes, fixture("installer.exe"));

  // A bare Msi package is accepted as it is, with its own format.
  auto msi = unpack_installer(fixture("installer.msi"), 1 << 20);
  ASSERT_TRUE(msi);
  EXPECT_EQ(msi->format, PackageFormat::Msi);

  auto truncated = fixture("installer.zip");
  truncated.resize(truncated.size() / 2);
  // An archive whose installer unpacks beyond the limit offers no installer.
  for (const auto& [name, bytes, limit] : {std::tuple{"not an installer", fixture("not-installer.bin"), 1 << 20},
                                           std::tuple{"truncated archive", truncated, 1 << 20},
                                           std::tuple{"installer over the limit", fixture("installer.zip"), 16}}) {
    SCOPED_TRACE(name);
    // Bytes that are not an installer, an archive cut in half and a 16-byte limit all fail with
    // the same text.
    auto r = unpack_installer(bytes, static_cast<std::uint64_t>(limit));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid updater binary format");
  }
}

// Two writes of the same package must get different names, so an earlier file is never reused. The
// file lands in the given folder, takes an extension from its format, and has permissions 0600.
TEST(UpdInstaller, InstallerFileIsNewPrivateAndNamedByItsFormat) {
  test::TempDir dir("pdx-installer");
  const InstallerPackage exe{PackageFormat::Exe, "MZ payload"};
  auto a = write_installer_file(dir.path(), exe);
  auto b = write_installer_file(dir.path(), exe);
  auto msi = write_installer_file(dir.path(), {PackageFormat::Msi, "msi"});
  ASSERT_TRUE(a && b && msi);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir.path());
  EXPECT_EQ(a->extension(), ".exe");
  EXPECT_EQ(msi->extension(), ".msi");
  EXPECT_EQ(read_file(*a), "MZ payload");
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that does not exist gives no path.
  EXPECT_FALSE(write_installer_file(dir.path() / "missing", exe).has_value());
}

}  // namespace
}  // namespace pordavix::desktop::upd_test
