// link: pordavix_desktop pordavix_test_api_server
// The start-up hook on the in-memory shell with an agent over fake backends: where the
// configuration lives, what the first start and later starts show and save, the watchdog's
// arguments, the tray and the close handler, and a failed agent start.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/appcfg/app_config.hpp"
#include "desktop/src/startup/setup.hpp"
#include "desktop/src/tray.hpp"
#include "support/api_server.hpp"
#include "support/desk_fixture.hpp"

namespace pordavix::desktop {
namespace {

namespace fs = std::filesystem;

// The lookup order is APPDATA, then HOME/.config, then a per-user folder inside the temporary
// directory, each followed by Pordavix/config.json.
TEST(DeskConfigPath, FromAppDataElseThePrivateTemporaryFolder) {
  pordavix::test::TempDir tmp{"desk-test"};
  platform::FixedEnvironment env;
  env.vars["APPDATA"] = (tmp.path() / "roaming").string();
  EXPECT_EQ(config_file_path(env), tmp.path() / "roaming" / "Pordavix" / "config.json");

  env.vars["APPDATA"] = "";
  // An empty APPDATA still wins over HOME and yields the relative path Pordavix/config.json.
  EXPECT_EQ(config_file_path(env), fs::path("Pordavix") / "config.json") << "empty still counts as set";

  env.vars.erase("APPDATA");
  env.vars["HOME"] = (tmp.path() / "home").string();
  EXPECT_EQ(config_file_path(env), tmp.path() / "home" / ".config" / "Pordavix" / "config.json");

  // Neither APPDATA nor a home folder: the user's private temporary folder.
  env.vars.erase("HOME");
  // TMPDIR points into the test folder, so the per-user folder created by the lookup can be
  // inspected and is removed with it.
  env.vars["TMPDIR"] = tmp.path().string();
  const auto path = config_file_path(env);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "config.json");
  EXPECT_EQ(path->parent_path().filename(), "Pordavix");
  // The per-user folder must sit directly under TMPDIR, one level above Pordavix.
  const auto temp = path->parent_path().parent_path();
  EXPECT_EQ(temp.parent_path(), tmp.path());
  // Only the rwx bits are compared: the owner has full access and group and others have none
  // (0700).
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Each test gets its own APPDATA folder and a French LANG, so system-language text is French. The
// agent runs on fake services, and watchdog launches are only recorded, never started.
struct SetupFixture : ::testing::Test {
  pordavix::test::TempDir tmp{"desk-test"};
  test_support::ShellFixture f;
  platform::FixedEnvironment env;
  std::vector<TelemetryContext> watchdogs;
  SetupDeps deps;
  fs::path config_path;

  SetupFixture() {
    env.vars["APPDATA"] = tmp.path().string();
    env.vars["LANG"] = "fr_FR.UTF-8";
    env.vars["PORDAVIX_API_URL"] = "";  // no API unless a test gives one
    config_path = tmp.path() / "Pordavix" / "config.json";
    deps.env = &env;
    deps.agent_services = test_support::fake_agent_services;
    deps.spawn_watchdog = [this](const TelemetryContext& c) { watchdogs.push_back(c); };
  }

  void write_config(const core::Config& c) { ASSERT_TRUE(c.save(config_path)); }
  // Default configuration with one paired Android device (a 64-character value in its third field)
  // and the given last-run version, so the start counts as a later one rather than a first start.
  core::Config with_paired(std::optional<std::string> last_run_version) {
    auto c = core::Config::defaults();
    c.paired_devices.push_back(core::PairedDevice{"phone-1", "Pixel", std::string(64, 'a'), 1000, std::nullopt,
                                                  core::ClientPlatform::Android});
    c.last_run_version = std::move(last_run_version);
    return c;
  }
  // Reads the file back from disk, so checks see what setup persisted, not only memory.
  core::Config saved() const { return core::Config::load(config_path); }
  bool window_shown() const { return f.shell.window_visible(kSettingsWindowLabel); }
  std::expected<void, std::string> setup() { return setup_app_with(f.shell, deps); }
};

TEST_F(SetupFixture, PhoneTelemetryOnlyTowardsAnApi) {
  ASSERT_TRUE(setup());
  auto shared = (*f.state->agent.blocking_lock())->shared;
  EXPECT_EQ(shared->telemetry.receiver_count(), 0u) << "without an API the receiver is dropped at once";
}

TEST_F(SetupFixture, PhoneTelemetryGoesToTheApi) {
  pordavix::test::ApiServer api;
  api.set_fallback(pordavix::test::ApiReply::empty(204));
  // The trailing slash in the base URL still yields the target "/telemetry/events", with no
  // doubled slash.
  env.vars["PORDAVIX_API_URL"] = api.base_url() + "/";
  ASSERT_TRUE(setup());
  auto shared = (*f.state->agent.blocking_lock())->shared;
  ASSERT_EQ(shared->telemetry.receiver_count(), 1u);
  core::TelemetryEvent event;
  event.event_id = "e-1";
  event.kind = core::TelemetryEvent::MobileConnected{false};
  (void)shared->telemetry.send(event);
  ASSERT_TRUE(api.wait_for_requests(1));
  const auto request = api.requests().front();
  EXPECT_EQ(request.target, "/telemetry/events");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["events"][0]["event_id"], "e-1");
  // The installation id in the body is the one held in the agent's configuration.
  EXPECT_EQ(body["installation_id"], shared->config.lock()->telemetry_installation_id);
}

// No configuration file is written, so this is a first start: the window opens, the running
// version is saved and autostart is turned on.
TEST_F(SetupFixture, FirstStartShowsTheWindowAndRecordsTheVersion) {
  ASSERT_TRUE(setup());
  EXPECT_TRUE(window_shown());
  EXPECT_EQ(saved().last_run_version, running_version());
  EXPECT_TRUE(f.shell.autostart_enabled()) << "autostart defaults to true";
  EXPECT_TRUE(f.state->agent.blocking_lock()->has_value());
}

// The window opens only when the recorded version differs from the running one. With a paired
// device and no recorded version it stays hidden. In every case the running version is saved and
// the paired device is kept.
TEST_F(SetupFixture, StartUpTable) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    bool shown;
  };
  const Case cases[] = {
      {"same version", running_version(), false},
      {"no recorded version", std::nullopt, false},
      {"older version", std::string("0.1.7"), true},
      {"newer version", std::string("9.0.0"), true},
  };
  for (const auto& c : cases) {
    // Each case uses a new shell but shares the fixture's deps and config path, so the file is
    // overwritten per case.
    test_support::ShellFixture fresh;
    write_config(with_paired(c.recorded));
    ASSERT_TRUE(setup_app_with(fresh.shell, deps)) << c.name;
    EXPECT_EQ(fresh.shell.window_visible(kSettingsWindowLabel), c.shown) << c.name;
    EXPECT_EQ(saved().last_run_version, running_version()) << c.name;
    EXPECT_EQ(saved().paired_devices.size(), 1u) << c.name;
  }
}

TEST_F(SetupFixture, AutostartFollowsTheConfiguration) {
  auto c = with_paired(running_version());
  c.autostart = false;
  write_config(c);
  // Autostart is enabled first, so a false setting must actively turn it off rather than just
  // leave it off.
  ASSERT_TRUE(f.shell.enable_autostart());
  ASSERT_TRUE(setup());
  EXPECT_FALSE(f.shell.autostart_enabled());
  // A failing registration changes nothing else.
  test_support::ShellFixture other;
  // The failure makes enable_autostart return an error; setup still succeeds.
  other.shell.fail("enable_autostart", "no autostart folder");
  write_config(with_paired(running_version()));
  EXPECT_TRUE(setup_app_with(other.shell, deps));
}

TEST_F(SetupFixture, WatchdogGetsTheTelemetryContext) {
  auto c = with_paired(running_version());
  // The configured installation id is passed unchanged to the watchdog.
  c.telemetry_installation_id = "11111111-2222-4333-8444-555555555555";
  write_config(c);
  ASSERT_TRUE(setup());
  ASSERT_EQ(watchdogs.size(), 1u);
  EXPECT_EQ(watchdogs[0].installation_id, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(watchdogs[0].app_version, running_version());
  EXPECT_EQ(watchdogs[0].desktop_os, "windows");
  // Only checked to be non-empty, since it depends on the configured or system language.
  EXPECT_FALSE(watchdogs[0].language.empty());
}

TEST_F(SetupFixture, TrayInTheConfiguredLanguageAndCloseOnlyHides) {
  auto c = with_paired(running_version());
  c.ui_language = "de";
  write_config(c);
  ASSERT_TRUE(setup());
  // The configured "de" overrides the French LANG, so the two items, open_settings then quit,
  // carry German labels.
  const auto spec = f.shell.tray_spec();
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->menu.size(), 2u);
  EXPECT_EQ(spec->menu[0].id(), "open_settings");
  EXPECT_EQ(spec->menu[1].id(), "quit");
  EXPECT_EQ(f.shell.menu_item_text("open_settings"), "Einstellungen öffnen");
  EXPECT_EQ(f.shell.menu_item_text("quit"), "Beenden");
  // The menu does not open on a left click; a double-click opens the settings window instead.
  EXPECT_FALSE(spec->menu_on_left_click);
  EXPECT_TRUE(spec->icon);
  EXPECT_FALSE(spec->tooltip);
  EXPECT_FALSE(spec->title);
  // The menu items are kept as shell state under TrayMenuItems, with ids matching the menu.
  auto items = f.shell.try_state<TrayMenuItems>();
  ASSERT_TRUE(items);
  EXPECT_EQ(items->open_settings.id(), "open_settings");
  EXPECT_EQ(items->quit.id(), "quit");

  // The tray's handlers and the close handler are attached.
  f.shell.click_tray(TrayIconEvent{TrayIconEvent::Kind::DoubleClick, MouseButton::Left});
  EXPECT_TRUE(window_shown());
  // The close request is refused (false), and the window is hidden instead of destroyed.
  EXPECT_FALSE(f.shell.request_close(kSettingsWindowLabel));
  EXPECT_FALSE(window_shown());
  f.shell.choose_menu_item("quit");
  // Choosing quit asks the shell to exit with code 0.
  EXPECT_EQ(f.shell.exit_requested(), 0);
}

TEST_F(SetupFixture, WithoutAConfiguredLanguageTheTrayFollowsTheSystem) {
  write_config(with_paired(running_version()));
  ASSERT_TRUE(setup());
  // With no configured language, LANG fr_FR decides the tray text.
  EXPECT_EQ(f.shell.menu_item_text("open_settings"), "Ouvrir les paramètres");
}

TEST_F(SetupFixture, FailedAgentStartStopsEverything) {
  // Only media start is replaced with a failure; the other fake services stay as they are.
  deps.agent_services = [] {
    auto s = test_support::fake_agent_services();
    s.start_media = []() -> std::expected<std::shared_ptr<core::MediaBackend>, std::string> {
      return std::unexpected(std::string("media thread exited before starting"));
    };
    return s;
  };
  const auto r = setup();
  ASSERT_FALSE(r);
  // The media error gets a prefix naming the agent start.
  EXPECT_EQ(r.error(), "failed to start Pordavix agent: media thread exited before starting");
  // The failure happens before the watchdog, tray, window and agent state are set up, so none of
  // them exist.
  EXPECT_TRUE(watchdogs.empty());
  EXPECT_FALSE(f.shell.tray_built());
  EXPECT_FALSE(window_shown());
  EXPECT_FALSE(f.state->agent.blocking_lock()->has_value());
}

TEST_F(SetupFixture, TrayFailureIsTheHooksError) {
  write_config(with_paired(running_version()));
  // A tray build error is returned as the hook's error unchanged, without the prefix an agent
  // failure gets.
  f.shell.fail("build_tray", "no tray available");
  const auto r = setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no tray available");
}

TEST_F(SetupFixture, TheHookWorksUnderTheRealShellLoop) {
  // The loop creates the windows, calls the hook, and a quit ends it with code 0.
  test_support::ShellFixture fresh;
  // The shell's own run loop creates the windows and calls this hook, instead of the test calling
  // setup directly.
  fresh.shell.set_setup_hook([this](Shell& s) { return setup_app_with(s, deps); });
  // Quit is queued on the main thread so that run returns once the loop has started.
  fresh.shell.run_on_main_thread([&] { fresh.shell.choose_menu_item("quit"); });
  EXPECT_EQ(fresh.shell.run(nullptr), 0);
  EXPECT_TRUE(fresh.shell.tray_built());
}

}  // namespace
}  // namespace pordavix::desktop
