// link: pordavix_desktop
// The settings page's commands through the real shell: the GTK and WebKitGTK shell under its
// own Xvfb and private session bus shows the settings page stored in the executable, and calls
// made the way the page's bridge makes them answer the same JSON as the in-memory shell's.
#include <gtest/gtest.h>

#include <glib.h>

#include "base/runtime.hpp"
#include "desktop/shell/gtk/gtk_shell.hpp"
#include "desktop/shell/page_bridge.hpp"
#include "platform/net/adapters.hpp"
#include "support/cmds_fixture.hpp"
#include "support/main_loop.hpp"
#include "support/shell_display.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

using json = nlohmann::json;

// Both devices have fixed times. The second device's name holds quotes and angle brackets, so its
// escaping can be checked after it crosses the page bridge.
core::Config paired_config() {
  core::Config c = base_config();
  c.paired_devices = {
      {"phone-a", "Anna's phone", std::string(64, 'a'), 1'700'000'000'000ULL, std::nullopt, std::nullopt},
      {"phone-b", "Ben \"B\" <b>", std::string(64, 'b'), 1'700'000'000'001ULL, 1'700'000'500'000ULL,
       core::ClientPlatform::Ios},
  };
  c.ui_language = "de";
  return c;
}

TEST(CommandsThroughTheShell, ThePageBridgeAnswersAsTheInMemoryShell) {
  platform::net::ScopedAdaptersOverride adapters([] {
    platform::net::AdapterAddresses a;
    a.adapter_name = a.friendly_name = "eth0";
    a.unicast_addresses = {{*platform::net::IpAddress::parse("192.168.7.30"), 24, platform::net::DadState::Preferred},
                           {*platform::net::IpAddress::parse("10.1.2.3"), 8, platform::net::DadState::Preferred}};
    return platform::PlatformResult<std::vector<platform::net::AdapterAddresses>>(
        std::vector<platform::net::AdapterAddresses>{a});
  });
  TempDir dir;
  base::Runtime runtime(2, 4, "cmds-bridge-rt");

  // The agent over fake backends, kept in the AppState that both shells manage.
  const auto config_path = dir.path() / "Pordavix" / "config.json";
  // The config is written first because start_agent_blocking reads it from this path.
  ASSERT_TRUE(paired_config().save(config_path));
  auto announcer = std::make_shared<Announcer>();
  auto services = std::make_shared<CommandServices>(default_command_services());
  // Advertising goes to the test's Announcer, and both shells manage this same services object.
  services->advertise = [announcer](std::string n, std::uint16_t p, std::string d) {
    return announcer->advertise(std::move(n), p, std::move(d));
  };
  services->stop_advertising = [announcer](const core::DiscoveryRegistration& r) { announcer->withdraw(r); };
  auto started = core::start_agent_blocking(config_path, fake_agent_services(*services), runtime);
  ASSERT_TRUE(started) << started.error();
  auto state = std::make_shared<AppState>(AuthState{std::nullopt, nullptr}, false);
  // The started agent is moved into the shared AppState, so both shells answer from the same
  // agent.
  state->agent.blocking_lock()->emplace(std::move(started->handle));

  // The in-memory shell's answers.
  MemoryShell memory(test_app_context(), runtime);
  memory.manage(state);
  memory.manage(std::shared_ptr<CommandServices>(services));
  memory.set_command_handler(ui_invoke_handler);
  std::map<std::string, std::string> expected;
  for (const char* cmd : {"get_status", "list_paired", "get_pending_pairing"}) {
    auto answer = memory.page_call("settings", cmd).recv_for(20s);
    ASSERT_TRUE(answer && answer->ok) << cmd;
    expected[cmd] = envelope_ok(answer->payload);
  }
  // Every command is sent from the page with empty args. So remove_paired, which needs deviceId,
  // must fail, and the real shell must wrap that error the same way.
  expected["remove_paired"] = envelope_error(
      "invalid args `deviceId` for command `remove_paired`: command remove_paired missing required key deviceId");

  // The real shell with the page stored in the executable.
  GtkShellOptions options;
  // Every folder lies under the temporary directory. The runtime folder is limited to its owner
  // before the shell is built.
  options.single_instance = false;
  options.runtime_folder = (dir.path() / "run").string();
  options.state_folder = (dir.path() / "state").string();
  options.autostart_folder = (dir.path() / "autostart").string();
  std::filesystem::create_directories(options.runtime_folder);
  std::filesystem::permissions(options.runtime_folder, std::filesystem::perms::owner_all);
  auto built = GtkShell::build(test_app_context(), runtime, std::move(options));
  ASSERT_TRUE(built) << built.error();
  GtkShell& shell = **built;
  shell.manage(state);
  shell.manage(std::shared_ptr<CommandServices>(services));

  // The page's own first call says it has loaded; the test's calls follow.
  bool page_ready = false;
  std::map<std::string, std::string> got;
  // Sends each command as the page's bridge would, by posting to the pordavix message handler. It
  // waits up to 60 s for each reply before exiting with code 0. A failed ASSERT returns from this
  // lambda before shell.exit(0), leaving the guard timer to end the loop.
  auto steps = [&] {
    for (const auto& [cmd, want] : expected) {
      std::optional<std::expected<std::string, std::string>> r;
      shell.call_page_function(
          "settings",
          "const reply = await window.webkit.messageHandlers.pordavix.postMessage({cmd, args: {}});"
          "return typeof reply === 'string' ? reply : JSON.stringify(reply);",
          {{"cmd", cmd}}, [&](auto v) { r = std::move(v); });
      ASSERT_TRUE(test_support::pump_until([&] { return r.has_value(); }, 60s)) << cmd;
      ASSERT_TRUE(*r) << r->error();
      // Parsing with exceptions off gives a discarded value instead of throwing on a malformed
      // reply.
      const json text = json::parse(**r, nullptr, false);
      // A string reply is kept as sent; any other JSON is dumped, so both compare as text with the
      // expected envelope.
      got[cmd] = text.is_string() ? text.get<std::string>() : text.dump();
    }
    shell.exit(0);
  };
  shell.set_command_handler([&](Shell& s, CommandCall& call) {
    // Only the page's first command schedules the steps, so they run once, after the page has
    // loaded. Every call, including that first one, is still answered by ui_invoke_handler.
    if (!page_ready) {
      page_ready = true;
      s.run_on_main_thread(steps);
    }
    return ui_invoke_handler(s, call);
  });
  // If the steps never finish, after 120 s the test records a failure and exits with 99.
  // G_SOURCE_REMOVE makes the timer fire once.
  const guint guard = g_timeout_add_seconds(
      120,
      [](gpointer p) -> gboolean {
        ADD_FAILURE() << "the test timed out";
        static_cast<GtkShell*>(p)->exit(99);
        return G_SOURCE_REMOVE;
      },
      &shell);
  EXPECT_EQ(shell.run(nullptr), 0);
  // The guard is removed once run returns, so it cannot fire later against a shell that is gone.
  g_source_remove(guard);
  EXPECT_TRUE(page_ready) << "the page never called a command";
  for (const auto& [cmd, want] : expected) EXPECT_EQ(got[cmd], want) << cmd;

  // The page's texts reached the page as the shell sent them.
  EXPECT_NE(expected["get_status"].find(R"("connection_addresses":["10.1.2.3","192.168.7.30"])"), std::string::npos);
  // The quoted, bracketed device name arrived as JSON-escaped text, unchanged.
  EXPECT_NE(expected["list_paired"].find(R"("name":"Ben \"B\" <b>")"), std::string::npos);

  // The shell is destroyed first, then the agent's exit steps run under its lock, then the runtime
  // shuts down.
  built->reset();
  {
    auto agent = state->agent.blocking_lock();
    core::agent_exit_steps(**agent);
  }
  runtime.shutdown();
}

int run_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test

// The tests run inside run_with_display, which gives the GTK shell its display before any test
// starts.
int main(int argc, char** argv) {
  return pordavix::desktop::test_support::run_with_display(argc, argv, pordavix::desktop::cmds_test::run_tests);
}
