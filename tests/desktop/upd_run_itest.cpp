// link: pordavix_desktop pordavix_test_api_server
// Update runs against a local HTTPS server with a test CA, real minisign signatures and the
// installer launch of the platform stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "desktop/appcfg/app_context.hpp"
#include "desktop/shell/memory_shell.hpp"
#include "desktop/src/language.hpp"
#include "desktop/src/updater/updater.hpp"
#include "platform/system/shell_execute.hpp"
#include "support/api_server.hpp"
#include "support/temp_dir.hpp"
#include "support/upd_fixtures.hpp"

namespace pordavix::desktop::upd_test {
namespace {

using namespace updater;
using namespace std::chrono_literals;
using test::ApiReply;
using test::ApiServer;
using test::RecordedRequest;
using Driver = platform::emulation::ShellExecuteDriver;

// The only endpoint each run asks, on the local server; tests count requests to this path to see
// how many checks were made.
constexpr const char* kManifestPath = "/releases/latest-windows.json";
// A release as it is published: named with its version, signed the default way.
const std::string kRelease = "Pordavix_0.2.0_x64-setup.exe";
// The signature fixture of a release is its file name plus ".minisig"; `offer` reads both from the
// fixtures.
const std::string kReleaseSignature = kRelease + ".minisig";
// Where `offer` serves `kRelease` by default; an empty request list for this path means no
// download was attempted.
const std::string kReleasePath = "/dl/" + kRelease;

// Builds release JSON with one "windows-x86_64" entry whose signature is the base64 of the named
// signature fixture's bytes. The URL and the signature file are chosen separately, so a test can
// pair any file with any signature.
std::string manifest(std::string_view version, const std::string& url, const std::string& signature_file,
                     std::string_view notes = "Faster pairing") {
  nlohmann::json m = {{"version", version},
                      {"notes", notes},
                      {"pub_date", "2024-05-01T12:00:00Z"},
                      {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", base64(fixture(signature_file))}}}}}};
  return m.dump();
}

// A reply with a raw body, for installer bytes or a body that is not JSON such as "<html>".
ApiReply with_body(int status, std::string body) {
  ApiReply r = ApiReply::empty(status);
  r.body = std::move(body);
  return r;
}

class UpdRunServer : public ::testing::Test {
 protected:
  // Each test gets its own HTTPS server, temporary folder, runtime and shell. The state and
  // options pointers are handed to `shell.manage`, and later tests change fields through `options`
  // between runs and expect the next run to use them. `Driver` is reached only through static
  // calls, so its recorded launches and its failure setting are reset here. `TMPDIR` points at
  // `tmp` so that `files_written` and `folders_left` see what the updater leaves.
  UpdRunServer() : shell(context(), runtime) {
    shell.manage(state);
    Driver::clear();
    Driver::fail_with(std::nullopt);
    env.vars["TMPDIR"] = tmp.path().string();
    options->endpoints = {api.url(kManifestPath)};
    options->pubkey = base64(fixture("test.pub"));
    // Sent in the User-Agent ("pordavix-updater/0.1.8") and compared with offered versions: 0.2.0
    // is newer, while 0.1.8 and 0.1.8-rc.1 are not.
    options->current_version = "0.1.8";
    // One argument holds a space, so the launch tests can check quoting: `"two words"` for the
    // setup executable and `""two words""` inside the msiexec property.
    options->launch_arguments = {"--minimized", "two words"};
    options->ca_file = ApiServer::ca_file();
    options->env = &env;
    // The stall error text, "no data for 1500 milliseconds", comes from this value.
    options->stall_limit = 1500ms;
    // Records the exit code instead of ending the test process, so a run goes on after the launch
    // and reaches `Ready`.
    options->exit_process = [this](int code) { exits.push_back(code); };
    shell.manage(options);
  }
  // Stops the runtime first so no update task outlives the fixture, then resets the static driver
  // for the next test.
  ~UpdRunServer() override {
    runtime.shutdown();
    Driver::clear();
  }

  // A constructor cannot use ASSERT, so a failure to build the context is thrown.
  static AppContext context() {
    auto c = app_context(AssetStore(embedded_assets()));
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }

  // Serves a manifest offering `version` with `file` (and its signature) as the download.
  // Serves a manifest offering `version` with `file` (and its signature) as the download, at
  // the path `served_as` (the file's own name unless given).
  void offer(std::string_view version, const std::string& file, const std::string& signature_file,
             std::string served_as = {}) {
    // Served under the file's own name unless a test serves it under another name, as the
    // signature-binding cases do.
    if (served_as.empty()) served_as = file;
    // The manifest names the download path `/dl/<served_as>`, while its signature comes from
    // `signature_file`. A later `route` for the same path replaces this reply, as the "download
    // 404" case relies on.
    api.route("GET", kManifestPath, ApiReply::json(200, manifest(version, api.url("/dl/" + served_as), signature_file)));
    api.route("GET", "/dl/" + served_as, with_body(200, fixture(file)));
  }

  // Blocks until `run_update_task` finishes. Only the task's own result is asserted; what the run
  // decided is read afterward from `status()`.
  void run() { ASSERT_TRUE(base::block_on(runtime.executor(), run_update_task(&shell))); }
  UpdateStatus status() const { return read_update_state(*state); }
  // Files and folders the updater left in the temporary folder.
  std::size_t files_written() const {
    std::size_t n = 0;
    // Counts regular files at any depth, so an installer left inside a private folder is still
    // counted.
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) n += e.is_regular_file();
    return n;
  }
  std::size_t folders_left() const {
    std::size_t n = 0;
    // Counts only folders directly inside `tmp`, which is where the updater makes its own folder.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) n += e.is_directory();
    return n;
  }

  ApiServer api{ApiServer::Scheme::https};
  test::TempDir tmp{"pdx-upd"};
  platform::FixedEnvironment env;
  base::Runtime runtime{2, 4, "upd-itest-rt"};
  MemoryShell shell;
  std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>();
  std::shared_ptr<UpdaterOptions> options = std::make_shared<UpdaterOptions>();
  std::vector<int> exits;
};

// Three answers that all mean no update: an empty 204, the running version, and a pre-release of
// the running version.
TEST_F(UpdRunServer, NoUpdateAnswers) {
  // 204, and a manifest of the running version (no download asked for).
  api.enqueue("GET", kManifestPath, ApiReply::empty(204));
  run();
  EXPECT_EQ(status(), UpdateStatus(UpToDate{}));
  const auto asked = api.requests_to(kManifestPath);
  ASSERT_EQ(asked.size(), 1u);
  // Only the first request's headers are checked; it asks for JSON and names the running version.
  EXPECT_EQ(asked[0].header("Accept"), "application/json");
  EXPECT_EQ(asked[0].header("User-Agent"), "pordavix-updater/0.1.8");

  offer("0.1.8", kRelease, kReleaseSignature);
  run();
  EXPECT_EQ(status(), UpdateStatus(UpToDate{}));
  // `0.1.8-rc.1` is a pre-release of 0.1.8 and ranks below it, so it is not offered as an update.
  offer("0.1.8-rc.1", kRelease, kReleaseSignature);
  run();
  EXPECT_EQ(status(), UpdateStatus(UpToDate{}));
  EXPECT_TRUE(api.requests_to(kReleasePath).empty());
  EXPECT_TRUE(Driver::launches().empty());
}

// One fixture serves all cases, so each case starts from the previous case's `Error` state and
// routes. A run is still allowed after an error, and each script sets the routes its failure
// needs.
TEST_F(UpdRunServer, FailuresEndInErrorWithTheirTextsAndNothingIsLaunched) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string text;
  };
  const Case cases[] = {
      {"manifest 500", [&] { api.route("GET", kManifestPath, ApiReply::empty(500)); },
       "Could not fetch a valid release JSON from the remote"},
      {"manifest not JSON", [&] { api.route("GET", kManifestPath, with_body(200, "<html>")); },
       "the updater response is not valid JSON (at byte 1)"},
      {"no entry for this platform",
       [&] {
         // Valid JSON with a newer version whose only platform entry is not "windows-x86_64".
         api.route("GET", kManifestPath,
                   ApiReply::json(200, R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"));
       },
       "the platform `windows-x86_64` was not found in the response `platforms` object"},
      {"download 404",
       [&] {
         offer("0.2.0", kRelease, kReleaseSignature);
         // Replaces the download route that `offer` just set, so the manifest is valid but the
         // file is missing.
         api.route("GET", kReleasePath, ApiReply::empty(404));
       },
       "Download request failed with status: 404 Not Found"},
      {"another key's signature", [&] { offer("0.2.0", "installer.exe", "installer.exe.other.minisig"); },
       "The signature was created with a different key than the one provided"},
      {"another file's signature", [&] { offer("0.2.0", "installer.exe", "installer.msi.minisig"); },
       "The signature verification failed"},
      {"signed, but not an installer",
       [&] { offer("0.2.0", "Pordavix_0.2.0_x64-notes.txt", "Pordavix_0.2.0_x64-notes.txt.minisig"); },
       "invalid updater binary format"},
      {"a file: download",
       [&] {
         // The scheme is refused before any download is tried; the signature file here is
         // irrelevant.
         api.route("GET", kManifestPath, ApiReply::json(200, manifest("0.2.0", "file:///etc/passwd", "installer.exe.minisig")));
       },
       "The update's download address must use http or https: `file:`"},
      {"a download redirected to file:",
       [&] {
         offer("0.2.0", kRelease, kReleaseSignature);
         // The download starts over https and is redirected to a `file:` address, which must be
         // refused as the first response is followed.
         api.route("GET", kReleasePath, ApiReply::redirect(302, "file:///etc/passwd"));
       },
       "The update download was redirected to an address that is not http or https"},
      {"a manifest redirected to http",
       [&] { api.route("GET", kManifestPath, ApiReply::redirect(302, "http://127.0.0.1:1/latest.json")); },
       "The update endpoint redirected to an address that is not https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    run();
    EXPECT_EQ(status(), UpdateStatus(Error{c.text}));
  }
  // After every failure, nothing was launched, no exit was asked for, and no file or folder is
  // left in `TMPDIR`.
  EXPECT_TRUE(Driver::launches().empty());
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(files_written(), 0u);
  EXPECT_EQ(folders_left(), 0u);
}

// A verified release: the installer is written to a private folder and launched, and the exit hook
// is called with 0.
TEST_F(UpdRunServer, AVerifiedUpdateLaunchesItsInstallerFromAPrivateFileThenExits) {
  offer("0.2.0", kRelease, kReleaseSignature);
  run();
  ASSERT_EQ(exits, std::vector<int>{0});
  const auto launches = Driver::launches();
  ASSERT_EQ(launches.size(), 1u);
  const auto& launch = launches[0];
  EXPECT_EQ(launch.verb, "open");
  EXPECT_EQ(launch.show, platform::SW_SHOWNORMAL);
  EXPECT_EQ(launch.directory, std::nullopt);
  // The update flags come first, then `/ARGS` followed by the launch arguments, each quoted only
  // when it holds a space.
  EXPECT_EQ(launch.parameters, R"(/P /UPDATE /R /ARGS --minimized "two words")");
  const std::filesystem::path file = launch.file;
  // A new folder of its own, which nobody could have made first.
  EXPECT_EQ(file.parent_path().parent_path(), tmp.path());
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("pordavix-update-"));
  struct stat folder {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.extension(), ".exe");
  EXPECT_EQ(read_file(file), fixture(kRelease));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The download asks for raw bytes, while the manifest request asks for JSON.
  EXPECT_EQ(api.requests_to(kReleasePath).at(0).header("Accept"), "application/octet-stream");

  // Here the launch returns, so the run goes on as where installing does not end the process.
  EXPECT_EQ(status(), UpdateStatus(Ready{"0.2.0", "Faster pairing"}));
  // The notification body uses the language the app falls back to when none is set.
  const auto code = normalize_ui_language(std::nullopt);
  const auto notes = shell.calls_of("show_notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].args, (std::vector<std::string>{"Pordavix", update_ready_body(code, "0.2.0")}));
}

TEST_F(UpdRunServer, MsiAndZipPackages) {
  offer("0.2.0", "Pordavix_0.2.0_x64_en-US.msi", "Pordavix_0.2.0_x64_en-US.msi.minisig");
  run();
  offer("0.3.0", "Pordavix_0.3.0_x64-setup.nsis.zip", "Pordavix_0.3.0_x64-setup.nsis.zip.minisig");
  // A run refuses to start while the state is `Ready`, so the state is set back to `Idle` before
  // the second package.
  set_update_state(*state, Idle{});
  run();
  const auto launches = Driver::launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].file, "msiexec.exe");
  const auto& msi_params = launches[0].parameters;
  // Takes the path between the first two double quotes. For `/i "C:\t\a.msi" /passive`,
  // `path_start` is 4 and the length runs up to the next quote.
  const auto path_start = msi_params.find('"') + 1;
  const std::filesystem::path msi = msi_params.substr(path_start, msi_params.find('"', path_start) - path_start);
  EXPECT_EQ(msi.extension(), ".msi");
  EXPECT_EQ(read_file(msi), fixture("installer.msi"));
  // Inside the `LAUNCHAPPARGS` property, the quotes around "two words" are doubled.
  EXPECT_EQ(msi_params, "/i \"" + msi.string() +
                            R"(" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--minimized ""two words""")");
  // The executable inside the archive is the one written out and launched.
  EXPECT_EQ(read_file(launches[1].file), fixture("installer.exe"));
  EXPECT_EQ(std::filesystem::path(launches[1].file).extension(), ".exe");
}

TEST_F(UpdRunServer, AFailedLaunchEndsInErrorAndRemovesTheFile) {
  offer("0.2.0", kRelease, kReleaseSignature);
  // The next launch fails; the run's error text is the message the driver gives for this code. The
  // failure is cleared right after so it cannot reach later launches.
  Driver::fail_with(5);
  run();
  Driver::fail_with(std::nullopt);
  EXPECT_EQ(status(), UpdateStatus(Error{"Access is denied."}));
  EXPECT_TRUE(exits.empty());
  // After a failed launch, the written installer and its folder are removed.
  EXPECT_EQ(files_written(), 0u);
  EXPECT_EQ(folders_left(), 0u);
}

TEST_F(UpdRunServer, ANameTakenInTheTemporaryFolderStopsNothing) {
  // Another local user may make the folder name that a user's program would predict first.
  const auto predictable = tmp.path() / ("pordavix-" + std::to_string(::geteuid()));
  test::write_file(predictable, "not yours");
  offer("0.2.0", kRelease, kReleaseSignature);
  run();
  EXPECT_EQ(status(), UpdateStatus(Ready{"0.2.0", "Faster pairing"}));
  ASSERT_EQ(Driver::launches().size(), 1u);
}

// A signature names the file it was made for, and a release's file name its version: an older
// installer, signed as it was, cannot be offered as a newer version under another name, nor
// under its own.
TEST_F(UpdRunServer, TheSignatureBindsTheOfferedFileAndVersion) {
  const std::string older = "Pordavix_0.1.7_x64-setup.exe";
  struct Case {
    const char* name;
    std::string version, file, signature_file, served_as, text;
  };
  // Each case signs one name and offers another name or version; the error text names both sides
  // of the mismatch.
  const Case cases[] = {
      {"another file's name", "99.0.0", "installer.exe", "installer.exe.minisig", "Pordavix_99.0.0_x64-setup.exe",
       "The update was signed for the file `installer.exe`, not for the offered file `Pordavix_99.0.0_x64-setup.exe`"},
      {"an older release under its own name", "99.0.0", older, older + ".minisig", "",
       "The update was signed for version 0.1.7, not for the offered version 99.0.0"},
      {"a signed name without a version", "0.2.0", "installer.exe", "installer.exe.minisig", "",
       "The update was signed for the file `installer.exe`, whose name does not carry a release version "
       "(`Pordavix_<version>_...`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `served_as` serves the file under its own, signed name.
    offer(c.version, c.file, c.signature_file, c.served_as);
    run();
    EXPECT_EQ(status(), UpdateStatus(Error{c.text}));
  }

  // The install itself, called without the check, refuses a signed version that is not newer
  // than the running one.
  UpdateRelease same_as_signed;
  same_as_signed.version = "0.1.7";
  same_as_signed.parsed_version = parse_version("0.1.7").value();
  same_as_signed.url = api.url("/dl/" + older);
  same_as_signed.signature = base64(fixture(older + ".minisig"));
  // Equal (0.1.7) and newer (0.1.8) running versions are both refused; "not newer" means the
  // signed version must be strictly greater.
  for (const char* running : {"0.1.7", "0.1.8"}) {
    SCOPED_TRACE(running);
    // A copy of the fixture's options, so changing `current_version` leaves the shared options as
    // they were.
    UpdaterOptions direct = *options;
    direct.current_version = running;
    const auto installed = Updater::build(direct).value().download_and_install(same_as_signed);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              fmt::format("The update's signed version 0.1.7 is not newer than the running version {}", running));
  }
  // The refused install wrote nothing, launched nothing and asked for no exit.
  EXPECT_TRUE(Driver::launches().empty());
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(files_written(), 0u);

  // A release signed the default way, its name percent-encoded in the address: installed.
  api.route("GET", kManifestPath,
            ApiReply::json(200, manifest("0.2.0", api.url("/dl/Pordavix%5F0.2.0_x64-setup.exe"), kReleaseSignature)));
  // The server route is keyed by the encoded path, so the request reaches it with `%5F` kept as
  // written.
  api.route("GET", "/dl/Pordavix%5F0.2.0_x64-setup.exe", with_body(200, fixture(kRelease)));
  run();
  EXPECT_EQ(status(), UpdateStatus(Ready{"0.2.0", "Faster pairing"}));
  // A signature that names no file, as older releases were signed: installed as before.
  set_update_state(*state, Idle{});
  offer("0.2.0", "installer.exe", "installer.exe.unnamed.minisig");
  run();
  EXPECT_EQ(status(), UpdateStatus(Ready{"0.2.0", "Faster pairing"}));
  // One launch for the percent-encoded release and one for the release whose signature names no
  // file.
  EXPECT_EQ(Driver::launches().size(), 2u);
}

// "Pordavix_<version>_<rest>": the version ends at the first "_" and must be a semantic version.
TEST(UpdReleaseName, TheVersionInAReleaseFileName) {
  // An absent `version` means `release_file_version` must reject the name. Cases cover no second
  // "_", a two-part version, a "v" prefix, a lowercase prefix, another product, and an empty
  // string.
  const struct {
    const char* name;
    std::optional<std::string> version;
  } cases[] = {
      {"Pordavix_0.2.0_x64-setup.exe", "0.2.0"},
      {"Pordavix_1.0.0-rc.1+build.5_x64_en-US.msi", "1.0.0-rc.1+build.5"},
      {"Pordavix_0.2.0_", std::nullopt},
      {"Pordavix_0.2.0.exe", std::nullopt},
      {"Pordavix_0.2_x64-setup.exe", std::nullopt},
      {"Pordavix_v0.2.0_x64-setup.exe", std::nullopt},
      {"pordavix_0.2.0_x64-setup.exe", std::nullopt},
      {"Other_0.2.0_x64-setup.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto version = release_file_version(c.name);
    // Compares by the parsed version's text, so pre-release and build parts such as
    // `-rc.1+build.5` must survive parsing.
    EXPECT_EQ(version ? std::optional<std::string>(version->to_string()) : std::nullopt, c.version) << c.name;
  }
}

// A server that sends a byte now and then never stalls, but cannot hold a run past its deadline;
// the next run starts as usual.
TEST_F(UpdRunServer, TricklingAnswersEndAtTheirDeadline) {
  // Bytes arrive every 200ms, below the 1500ms stall limit, so only these 2-second whole-request
  // deadlines can end the requests.
  options->manifest_deadline = 2s;
  options->download_deadline = 2s;
  api.route("GET", kManifestPath,
            ApiReply::trickle(200, manifest("0.2.0", api.url(kReleasePath), kReleaseSignature), 200ms));
  run();
  const std::string late = "The update server did not finish within 2 seconds; the request was abandoned";
  EXPECT_EQ(status(), UpdateStatus(Error{late}));

  offer("0.2.0", kRelease, kReleaseSignature);
  ApiReply slow = with_body(200, fixture(kRelease));
  slow.byte_interval = 200ms;
  api.route("GET", kReleasePath, slow);
  run();
  // The download gets the same deadline text as the manifest.
  EXPECT_EQ(status(), UpdateStatus(Error{late}));
  EXPECT_TRUE(Driver::launches().empty());

  api.route("GET", kReleasePath, with_body(200, fixture(kRelease)));
  run();
  // After two deadline errors, an ordinary download goes through in the next run.
  EXPECT_EQ(status(), UpdateStatus(Ready{"0.2.0", "Faster pairing"}));
}

TEST_F(UpdRunServer, StalledOrOversizedAnswersEndInError) {
  const std::string stall = "The update server sent no data for 1500 milliseconds; the request was abandoned";
  // No bytes at all, so the 1500ms stall limit ends the request.
  api.route("GET", kManifestPath, ApiReply::never());
  run();
  EXPECT_EQ(status(), UpdateStatus(Error{stall}));

  offer("0.2.0", kRelease, kReleaseSignature);
  api.route("GET", kReleasePath, ApiReply::never());
  run();
  EXPECT_EQ(status(), UpdateStatus(Error{stall}));

  // A body over the limit, announced or not.
  options->max_download_bytes = 1024;
  // 4096 bytes against a limit of 1024.
  api.route("GET", kReleasePath, with_body(200, std::string(4096, 'M')));
  run();
  EXPECT_EQ(status(), UpdateStatus(Error{"The update download is larger than the limit of 1024 bytes"}));
  api.route("GET", kReleasePath, ApiReply::huge(200, 100'000'000, false));
  run();
  EXPECT_EQ(status(), UpdateStatus(Error{"The update download is larger than the limit of 1024 bytes"}));
  // The manifest that `offer` serves is longer than 64 bytes, so this run fails at the manifest
  // before any download.
  options->max_manifest_bytes = 64;
  run();
  EXPECT_EQ(status(), UpdateStatus(Error{"The release JSON from the remote is larger than the limit of 64 bytes"}));
  EXPECT_TRUE(Driver::launches().empty());
}

// A run after an error checks again. While a download is held open, a second check leaves the
// state alone, and once `Ready`, later runs ask nothing.
TEST_F(UpdRunServer, GuardWhileDownloadingAndTheNextRunAfterAnError) {
  // The first run fails; the next one goes through checking again.
  api.route("GET", kManifestPath, ApiReply::empty(500));
  run();
  ASSERT_TRUE(std::holds_alternative<Error>(status()));

  std::promise<void> manifest_seen, download_seen, release;
  // A shared future is copied into the download handler so it can wait on the server's thread
  // until the test releases it.
  auto released = release.get_future().share();
  api.route("GET", kManifestPath, [&](const RecordedRequest&) {
    manifest_seen.set_value();
    return ApiReply::json(200, manifest("0.2.0", api.url(kReleasePath), kReleaseSignature));
  });
  api.route("GET", kReleasePath, [&, released](const RecordedRequest&) {
    download_seen.set_value();
    released.wait();
    return with_body(200, fixture(kRelease));
  });
  // `run()` blocks until the run ends, so the first run goes on its own thread while this one
  // inspects the state.
  auto first = std::async(std::launch::async, [&] { run(); });
  ASSERT_EQ(manifest_seen.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(download_seen.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(status(), UpdateStatus(Downloading{}));
  // A check meanwhile answers null at once and changes nothing.
  auto answer = base::block_on(runtime.executor(), check_for_update(&shell, nullptr));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, nullptr);
  EXPECT_EQ(status(), UpdateStatus(Downloading{}));
  release.set_value();
  // Joins the first run after the held download is let through.
  first.get();
  EXPECT_EQ(status(), UpdateStatus(Ready{"0.2.0", "Faster pairing"}));
  // Two manifest requests: the failed run and this one. The check made during the download asked
  // for nothing.
  EXPECT_EQ(api.requests_to(kManifestPath).size(), 2u);

  // Ready: nothing is asked for again.
  run();
  EXPECT_EQ(api.requests_to(kManifestPath).size(), 2u);
  EXPECT_EQ(api.requests_to(kReleasePath).size(), 1u);
}

}  // namespace
}  // namespace pordavix::desktop::upd_test
