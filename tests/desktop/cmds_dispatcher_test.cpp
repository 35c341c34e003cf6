// link: pordavix_desktop
// The settings page's command dispatcher: names, argument reading and its texts, the commands
// that need the agent before it is stored, the account and update commands with and without
// their implementation, and restart_to_update.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cmds_fixture.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

using json = nlohmann::json;

class CmdsDispatcher : public CommandsFixture {};

// Names are matched exactly. Changed case, a trailing space, a name outside the table and the
// empty string all get "Command <name> not found" with the name echoed as given. The empty name
// therefore gives "Command  not found", with two spaces.
TEST_F(CmdsDispatcher, NamesOutsideTheTableAreNotFound) {
  for (const char* name : {"Get_status", "get_Status", "GET_STATUS", "get_status ", "open_settings", ""}) {
    EXPECT_EQ(error_of(name), fmt::format("Command {} not found", name)) << name;
  }
}

// The agent is started so that the argument texts are the only way these calls can fail. Each
// expected text then comes from argument reading alone.
TEST_F(CmdsDispatcher, EachArgumentIsCheckedBeforeTheBodyRuns) {
  start_agent();
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  };
  // Each text has the form "invalid args `<key>` for command `<cmd>`: <reason>", naming the key
  // that failed. A missing key and a wrongly typed key give different reasons. decide_pairing
  // reads the camel-case key requestId, so a snake-case request_id counts as missing.
  const Case cases[] = {
      {"set_autostart", json::object(),
       "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
      {"set_autostart", {{"enabled", "true"}},
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
      {"set_bluetooth_enabled", {{"enabled", 1}},
       "invalid args `enabled` for command `set_bluetooth_enabled`: invalid type: integer `1`, expected a boolean"},
      // Numbers and texts are named as the phone protocol's reader names them.
      {"set_bluetooth_enabled", {{"enabled", 50.0}},
       "invalid args `enabled` for command `set_bluetooth_enabled`: invalid type: floating point `50.0`, expected a boolean"},
      {"set_ui_language", {{"language", -3}},
       "invalid args `language` for command `set_ui_language`: invalid type: integer `-3`, expected a string"},
      {"decide_pairing", {{"requestId", "r"}, {"allow", "yes"}},
       "invalid args `allow` for command `decide_pairing`: invalid type: string \"yes\", expected a boolean"},
      {"decide_pairing", {{"allow", true}},
       "invalid args `requestId` for command `decide_pairing`: command decide_pairing missing required key requestId"},
      {"decide_pairing", {{"request_id", "r"}, {"allow", true}},
       "invalid args `requestId` for command `decide_pairing`: command decide_pairing missing required key requestId"},
      {"remove_paired", {{"deviceId", nullptr}},
       "invalid args `deviceId` for command `remove_paired`: invalid type: null, expected a string"},
      {"remove_paired", {{"deviceId", json::array()}},
       "invalid args `deviceId` for command `remove_paired`: invalid type: sequence, expected a string"},
      {"set_computer_name", {{"name", json::object()}},
       "invalid args `name` for command `set_computer_name`: invalid type: map, expected a string"},
      {"set_computer_name", json::object(),
       "invalid args `name` for command `set_computer_name`: command set_computer_name missing required key name"},
      {"set_ui_language", {{"language", false}},
       "invalid args `language` for command `set_ui_language`: invalid type: boolean `false`, expected a string"},
      {"begin_login", {{"provider", "github"}},
       "invalid args `provider` for command `begin_login`: unknown variant `github`, expected `google` or `apple`"},
      {"begin_login", json::object(),
       "invalid args `provider` for command `begin_login`: command begin_login missing required key provider"},
  };
  // The in-memory configuration is taken before any case and compared after all of them. An equal
  // result shows that no rejected call wrote a value.
  const auto before = config_in_memory();
  for (const auto& c : cases) EXPECT_EQ(error_of(c.cmd, c.args), c.error) << c.cmd << " " << c.args.dump();
  // Nothing was changed by any of them.
  EXPECT_EQ(config_in_memory(), before);
  // The shell records every autostart call by name. Empty lists show that set_autostart's body
  // never reached the registration.
  EXPECT_TRUE(shell.calls_of("enable_autostart").empty());
  EXPECT_TRUE(shell.calls_of("disable_autostart").empty());
}

// No start_agent here, so every agent-bound command answers the same text. This includes
// set_ui_language with no language key, which is valid arguments (follow the system) but still
// needs the agent.
TEST_F(CmdsDispatcher, AgentCommandsAnswerAgentNotStartedUntilTheAgentIsStored) {
  const std::pair<const char*, json> agent_calls[] = {
      {"get_status", json::object()},
      {"list_paired", json::object()},
      {"remove_paired", {{"deviceId", "a"}}},
      {"get_pending_pairing", json::object()},
      {"decide_pairing", {{"requestId", "r"}, {"allow", true}}},
      {"set_ui_language", {{"language", "de"}}},
      {"set_ui_language", json::object()},
      {"set_computer_name", {{"name", "x"}}},
      {"set_bluetooth_enabled", {{"enabled", true}}},
  };
  for (const auto& [cmd, args] : agent_calls) EXPECT_EQ(error_of(cmd, args), "agent not started") << cmd;

  // The language is checked first, and the others do not need the agent.
  EXPECT_EQ(error_of("set_ui_language", {{"language", "xx"}}), "unsupported language: xx");
  // Of the commands that need no agent, set_autostart only switches the shell's registration. The
  // permission commands answer null either way.
  EXPECT_EQ(call("request_music_automation").payload, "null");
  EXPECT_EQ(call("open_accessibility_settings").payload, "null");
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}).payload, "null");
}

TEST_F(CmdsDispatcher, CheckForUpdateAnswersNullWithoutTheAgent) {
  // No update state is managed here, so the run refuses at once; the answer is null all the same.
  EXPECT_EQ(call("check_for_update").payload, "null");
}

TEST_F(CmdsDispatcher, RefreshAccountWithoutApiFindsNobody) {
  // An account is stored first. Without a plugged-in implementation, refresh_account answers null
  // and leaves the account empty.
  state->account.set(User{"Ann Example", AuthProvider::Apple});
  EXPECT_EQ(call("refresh_account").payload, "null");
  EXPECT_FALSE(state->account.get());
}

// The account and update commands run their implementation once one is plugged in.
boost::asio::awaitable<CommandResult> signed_in(Shell*, std::shared_ptr<AppState>) { co_return true; }
// The returned error carries the provider string, so the caller can see which value was parsed and
// handed to the implementation.
boost::asio::awaitable<CommandResult> begin_with(Shell*, std::shared_ptr<AppState>, std::string provider) {
  co_return command_error("started with " + provider);
}

TEST_F(CmdsDispatcher, AccountCommandsRunTheirImplementationWhenThereIsOne) {
  // Functions plugged into services replace the built-in behaviour. poll_login's true is
  // serialized as the JSON text "true", and begin_login's text shows that "apple" reached the
  // function.
  services->poll_login = signed_in;
  services->begin_login = begin_with;
  EXPECT_EQ(call("poll_login").payload, "true");
  EXPECT_EQ(error_of("begin_login", {{"provider", "apple"}}), "started with apple");
}

TEST_F(CmdsDispatcher, RestartToUpdateRestartsWithoutAnswering) {
  // page_call hands back a receiver for the page's answer. loop.join() waits for the loop before
  // checking that the restart was requested and that no answer was ever sent.
  auto rx = shell.page_call("settings", "restart_to_update");
  loop.join();
  EXPECT_TRUE(shell.restart_requested());
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(CmdsDispatcher, ExtraArgumentsAreIgnoredAndAnEmptyLanguageObjectMeansFollowTheSystem) {
  start_agent();
  // The unknown key "extra" is ignored rather than rejected. An object without language then
  // clears ui_language to nullopt.
  EXPECT_EQ(call("set_ui_language", {{"language", "de"}, {"extra", 1}}).payload, "null");
  EXPECT_EQ(config_in_memory().ui_language, std::optional<std::string>("de"));
  EXPECT_EQ(call("set_ui_language", json::object()).payload, "null");
  EXPECT_EQ(config_in_memory().ui_language, std::nullopt);
}

TEST_F(CmdsDispatcher, CallsAtTheSameTimeAllAnswer) {
  start_agent();
  std::vector<base::OneshotReceiver<PageAnswer>> pending;
  // All eight calls are issued before any answer is read, alternating list_paired (even i) and
  // get_status (odd i). Every one of them must still be answered.
  for (int i = 0; i < 8; ++i) pending.push_back(shell.page_call("settings", i % 2 ? "get_status" : "list_paired"));
  for (int i = 0; i < 8; ++i) {
    // Each receiver waits up to 20 s. A missing answer stops the test at that index.
    auto a = pending[i].recv_for(20s);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->ok) << a->payload;
    auto v = ojson::parse(a->payload);
    if (i % 2) {
      // get_status answers an object of 14 fields carrying the configured name. list_paired
      // answers an empty array, as nothing is paired yet.
      EXPECT_EQ(v.size(), 14u);
      EXPECT_EQ(v["computer_name"], "Study PC");
    } else {
      EXPECT_EQ(v, ojson::array());
    }
  }
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test
