// link: pordavix_desktop
// The settings commands with a real agent: Bluetooth switched on and off with the listener
// over the RFCOMM emulation and its failure texts, start at login, the UI language and the
// tray's texts, the computer name and its mDNS re-announcement, and failed saves.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/bluetooth/rfcomm_listener.hpp"
#include "desktop/src/tray.hpp"
#include "support/cmds_fixture.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

using json = nlohmann::json;

// The helpers read the agent handle through with_agent. listener_running is whether a Bluetooth
// listener is held, bluetooth_error is the handle's stored error, and announced_as is the
// advertisement's full name, or nullopt when there is none.
class CmdsSettings : public CommandsFixture {
 protected:
  bool listener_running() {
    return with_agent([](core::AgentHandle& h) { return h.bluetooth.has_value(); });
  }
  std::optional<std::string> bluetooth_error() {
    return with_agent([](core::AgentHandle& h) { return h.bluetooth_error; });
  }
  std::optional<std::string> announced_as() {
    return with_agent([](core::AgentHandle& h) -> std::optional<std::string> {
      if (!h.advertisement) return std::nullopt;
      return h.advertisement->full_name;
    });
  }
  // The tray items as the start-up hook registers them.
  void build_tray_items() {
    // The items are created under the ids the tray looks up and registered with shell.manage,
    // which lets set_ui_language find and relabel them.
    auto open = shell.create_menu_item(std::string(kOpenSettingsItem), "Open Settings");
    auto quit = shell.create_menu_item(std::string(kQuitItem), "Quit");
    // ASSERT inside a void helper only returns from the helper; the calling test goes on running.
    ASSERT_TRUE(open && quit);
    shell.manage(std::make_shared<TrayMenuItems>(TrayMenuItems{*open, *quit}));
  }
};

TEST_F(CmdsSettings, BluetoothStartsAndStopsTheListener) {
  start_agent();
  EXPECT_EQ(call("set_bluetooth_enabled", {{"enabled", true}}).payload, "null");
  EXPECT_TRUE(listener_running());
  // The emulated RFCOMM layer holds one registered service, named after the configured computer
  // name.
  ASSERT_EQ(rfcomm.services().size(), 1u);
  EXPECT_EQ(rfcomm.services()[0].name, "Pordavix Study PC");
  EXPECT_TRUE(config_in_memory().bluetooth_enabled);
  // The value is stored both in memory and in the file.
  EXPECT_TRUE(core::Config::load(config_path).bluetooth_enabled);

  // Already running: nothing more is started.
  const int startups = rfcomm.startup_count();
  EXPECT_EQ(call("set_bluetooth_enabled", {{"enabled", true}}).payload, "null");
  // An equal startup count after the second enable shows that no second listener was started.
  EXPECT_EQ(rfcomm.startup_count(), startups);
  EXPECT_EQ(rfcomm.services().size(), 1u);

  auto phone = rfcomm.connect(core::BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(phone);
  // The test waits until one thread is blocked in recv on the connection, so that stopping has to
  // interrupt a live read.
  ASSERT_TRUE(rfcomm.wait_waiting("recv", 1, 10s));

  // Stopping answers once the accept thread has ended: its service record is gone by then.
  EXPECT_EQ(call("set_bluetooth_enabled", {{"enabled", false}}).payload, "null");
  EXPECT_FALSE(listener_running());
  EXPECT_TRUE(rfcomm.services().empty());
  // The phone's connection is closed as part of the stop.
  EXPECT_TRUE(phone->wait_closed(10s));
  EXPECT_FALSE(core::Config::load(config_path).bluetooth_enabled);

  // Off while off: saved all the same.
  EXPECT_EQ(call("set_bluetooth_enabled", {{"enabled", false}}).payload, "null");
  EXPECT_FALSE(core::Config::load(config_path).bluetooth_enabled);
}

TEST_F(CmdsSettings, AListenerThatCannotStartAnswersItsErrorAndChangesNothing) {
  start_agent();
  // fail_call makes the next bind fail once with the given code. The answer carries that code in
  // parentheses, and neither the listener nor the in-memory value changes.
  rfcomm.fail_call("bind", 10048, 1);
  EXPECT_EQ(error_of("set_bluetooth_enabled", {{"enabled", true}}), "Bluetooth port could not be opened (10048)");
  EXPECT_FALSE(listener_running());
  EXPECT_FALSE(config_in_memory().bluetooth_enabled);

  // A PC without a Bluetooth radio.
  rfcomm.set_radio_present(false);
  const std::string error = error_of("set_bluetooth_enabled", {{"enabled", true}});
  EXPECT_TRUE(error.starts_with("Bluetooth socket creation failed: ")) << error;
  EXPECT_FALSE(config_in_memory().bluetooth_enabled);
  EXPECT_FALSE(core::Config::load(config_path).bluetooth_enabled);
  // With no radio, socket creation fails and no socket is left open.
  EXPECT_EQ(rfcomm.open_socket_count(), 0u);
}

TEST_F(CmdsSettings, ASuccessfulSwitchClearsTheErrorOfTheStart) {
  // Starting with Bluetooth enabled on a radio-less PC leaves an error in the handle, and
  // get_status reports the same text.
  rfcomm.set_radio_present(false);
  core::Config config = base_config();
  config.bluetooth_enabled = true;
  start_agent(config);
  ASSERT_TRUE(bluetooth_error());
  EXPECT_EQ(value_of("get_status")["bluetooth_error"], *bluetooth_error());

  // Switching off succeeds, clears the error to null in both places, and stores false.
  EXPECT_EQ(call("set_bluetooth_enabled", {{"enabled", false}}).payload, "null");
  EXPECT_EQ(bluetooth_error(), std::nullopt);
  EXPECT_EQ(value_of("get_status")["bluetooth_error"], nullptr);
  EXPECT_FALSE(core::Config::load(config_path).bluetooth_enabled);
}

TEST_F(CmdsSettings, ABluetoothSwitchThatCannotBeSavedKeepsTheListenerAndTheValue) {
  start_agent();
  // When only the save fails, the switch has already taken effect. On starts the listener and sets
  // the value, off stops it and clears the value, and each call still answers the OS error.
  break_config_folder();
  const std::string error = error_of("set_bluetooth_enabled", {{"enabled", true}});
  EXPECT_NE(error.find("(os error "), std::string::npos) << error;
  EXPECT_TRUE(listener_running());
  EXPECT_TRUE(config_in_memory().bluetooth_enabled);
  const std::string off_error = error_of("set_bluetooth_enabled", {{"enabled", false}});
  EXPECT_NE(off_error.find("(os error "), std::string::npos) << off_error;
  EXPECT_FALSE(listener_running());
  EXPECT_FALSE(config_in_memory().bluetooth_enabled);
}

TEST_F(CmdsSettings, AutostartSwitchesTheRegistrationAndStoresTheValue) {
  // Before the agent: only the registration changes.
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).payload, "null");
  EXPECT_FALSE(shell.autostart_enabled());
  start_agent();
  EXPECT_TRUE(config_in_memory().autostart);

  EXPECT_EQ(call("set_autostart", {{"enabled", true}}).payload, "null");
  EXPECT_TRUE(shell.autostart_enabled());
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).payload, "null");
  EXPECT_FALSE(shell.autostart_enabled());
  EXPECT_FALSE(config_in_memory().autostart);
  EXPECT_FALSE(core::Config::load(config_path).autostart);

  // A registration that cannot be switched: its text, and the configuration stays.
  shell.fail("enable_autostart", "could not write the autostart entry");
  EXPECT_EQ(error_of("set_autostart", {{"enabled", true}}), "could not write the autostart entry");
  EXPECT_FALSE(config_in_memory().autostart);
  shell.clear_failures();

  // A save that fails is reported; the value stays in memory.
  break_config_folder();
  const std::string error = error_of("set_autostart", {{"enabled", true}});
  EXPECT_NE(error.find("(os error "), std::string::npos) << error;
  EXPECT_TRUE(config_in_memory().autostart);
  // Both the registration and the in-memory value hold, despite the failed save.
  EXPECT_TRUE(shell.autostart_enabled());
}

TEST_F(CmdsSettings, TheUiLanguageRelabelsTheTray) {
  start_agent();
  build_tray_items();
  EXPECT_EQ(call("set_ui_language", {{"language", "de"}}).payload, "null");
  // After "de" the tray shows the German labels, and the code is stored in the file.
  EXPECT_EQ(shell.menu_item_text(kOpenSettingsItem), "Einstellungen öffnen");
  EXPECT_EQ(shell.menu_item_text(kQuitItem), "Beenden");
  EXPECT_EQ(core::Config::load(config_path).ui_language, std::optional<std::string>("de"));

  // Null follows the system's language (French here); the stored value is absent.
  EXPECT_EQ(call("set_ui_language", {{"language", nullptr}}).payload, "null");
  EXPECT_EQ(shell.menu_item_text(kOpenSettingsItem), "Ouvrir les paramètres");
  EXPECT_EQ(shell.menu_item_text(kQuitItem), "Quitter");
  EXPECT_EQ(core::Config::load(config_path).ui_language, std::nullopt);
  // get_status reports the language as null too.
  EXPECT_EQ(value_of("get_status")["ui_language"], nullptr);
}

TEST_F(CmdsSettings, OnlyTheEighteenCodesAreAccepted) {
  start_agent();
  // All eighteen codes are accepted in turn, so the last one, "bn", stays stored.
  for (const char* code : {"en", "es", "pt", "de", "ja", "ko", "fr", "zh", "hi", "id", "ar", "it", "ru", "tr", "th", "vi",
                           "pl", "bn"})
    EXPECT_EQ(call("set_ui_language", {{"language", code}}).payload, "null") << code;
  // Matching is exact and case-sensitive. Upper case, regional suffixes, the empty string, a
  // three-letter code and a leading space are all refused, with the code echoed after the prefix.
  for (const char* code : {"DE", "de-DE", "de_DE", "", "xx", "eng", " de"}) {
    EXPECT_EQ(error_of("set_ui_language", {{"language", code}}), std::string("unsupported language: ") + code);
  }
  // The refused codes left the stored value at "bn".
  EXPECT_EQ(config_in_memory().ui_language, std::optional<std::string>("bn"));
}

TEST_F(CmdsSettings, ALanguageThatCannotBeSavedLeavesTheTrayAsItWas) {
  start_agent();
  build_tray_items();
  break_config_folder();
  const std::string error = error_of("set_ui_language", {{"language", "it"}});
  // A failed save answers with this prefix plus the OS error. The value is kept in memory, but the
  // tray is not relabelled.
  EXPECT_TRUE(error.starts_with("failed to save language: ")) << error;
  EXPECT_NE(error.find("(os error "), std::string::npos) << error;
  EXPECT_EQ(config_in_memory().ui_language, std::optional<std::string>("it"));
  EXPECT_EQ(shell.menu_item_text(kOpenSettingsItem), "Open Settings");
}

TEST_F(CmdsSettings, ARenameIsStoredAndReannounced) {
  start_agent();
  const auto p = port();
  // The agent is first announced under the base configuration's name.
  ASSERT_EQ(announced_as(), "Study PC._pordavix._tcp.local.");

  // Names are stored verbatim. Leading and trailing spaces are kept in memory, in the file, in the
  // announcement and in get_status.
  EXPECT_EQ(call("set_computer_name", {{"name", "  Kitchen Mac  "}}).payload, "null");
  EXPECT_EQ(config_in_memory().computer_name, "  Kitchen Mac  ");
  EXPECT_EQ(core::Config::load(config_path).computer_name, "  Kitchen Mac  ");
  // A rename withdraws the old service once and announces a second time, with the same port and
  // device id.
  EXPECT_EQ(announcer->withdrawals(), std::vector<std::string>{"Study PC._pordavix._tcp.local."});
  const auto announced = announcer->announcements();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].name, "  Kitchen Mac  ");
  EXPECT_EQ(announced[1].port, p);
  EXPECT_EQ(announced[1].device_id, base_config().device_id);
  // The full name is the raw name followed by the service-type suffix, spaces included.
  EXPECT_EQ(announced_as(), "  Kitchen Mac  ._pordavix._tcp.local.");
  EXPECT_EQ(value_of("get_status")["computer_name"], "  Kitchen Mac  ");

  // An empty name is a name too.
  EXPECT_EQ(call("set_computer_name", {{"name", ""}}).payload, "null");
  EXPECT_EQ(config_in_memory().computer_name, "");
  EXPECT_EQ(announcer->announcements().back().name, "");
}

TEST_F(CmdsSettings, AFailedReannouncementIsLoggedAndTheNextRenameTriesAgain) {
  start_agent();
  // ScopedCapture collects log records for as long as it lives in this test.
  base::log::ScopedCapture capture;
  // The next announcement fails with this text. The rename still answers null and stores the name,
  // and exactly one warning is logged under the agent target at level Warn.
  announcer->failure = "no usable network interface";
  EXPECT_EQ(call("set_computer_name", {{"name", "Den"}}).payload, "null");
  EXPECT_EQ(config_in_memory().computer_name, "Den");
  const auto warnings = capture->with_message("failed to re-advertise after rename: no usable network interface");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "pordavix_core::agent");
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  // The withdrawn announcement stays in the handle; the next rename withdraws and announces.
  EXPECT_EQ(announced_as(), "Study PC._pordavix._tcp.local.");

  // With the failure cleared, the next rename withdraws again (the second withdrawal) and
  // announces "Office".
  announcer->failure.reset();
  EXPECT_EQ(call("set_computer_name", {{"name", "Office"}}).payload, "null");
  EXPECT_EQ(announcer->withdrawals().size(), 2u);
  EXPECT_EQ(announced_as(), "Office._pordavix._tcp.local.");
}

TEST_F(CmdsSettings, AReannouncementThatUnwindsKeepsTheAnnouncement) {
  start_agent();
  base::log::ScopedCapture capture;
  // An announcement that unwinds is logged as a panicked task and treated like a plain failure.
  announcer->throws = true;
  EXPECT_EQ(call("set_computer_name", {{"name", "Den"}}).payload, "null");
  EXPECT_EQ(capture->with_message("failed to re-advertise after rename: mDNS task panicked").size(), 1u);
  // The withdrawn announcement stays, so the next rename announces again.
  EXPECT_EQ(announced_as(), "Study PC._pordavix._tcp.local.");
  announcer->throws = false;
  EXPECT_EQ(call("set_computer_name", {{"name", "Office"}}).payload, "null");
  EXPECT_EQ(announcer->withdrawals().size(), 2u);
  EXPECT_EQ(announced_as(), "Office._pordavix._tcp.local.");
}

TEST_F(CmdsSettings, AnAgentThatWasNeverAnnouncedIsNotAnnouncedByARename) {
  // The announcement fails at start, so the handle holds no advertisement.
  announcer->failure = "mDNS unavailable";
  start_agent();
  announcer->failure.reset();
  // With nothing announced, a rename neither withdraws nor announces, even though the failure is
  // already cleared.
  EXPECT_EQ(call("set_computer_name", {{"name", "Den"}}).payload, "null");
  EXPECT_TRUE(announcer->announcements().empty());
  EXPECT_TRUE(announcer->withdrawals().empty());
  EXPECT_EQ(announced_as(), std::nullopt);
}

TEST_F(CmdsSettings, ARenameThatCannotBeSavedSaysSoAndIsAnnouncedAllTheSame) {
  start_agent();
  break_config_folder();
  // The save fails, but the new name is kept in memory and announced regardless.
  const std::string error = error_of("set_computer_name", {{"name", "Den"}});
  EXPECT_NE(error.find("(os error "), std::string::npos) << error;
  EXPECT_EQ(config_in_memory().computer_name, "Den");
  EXPECT_EQ(announced_as(), "Den._pordavix._tcp.local.");
}

TEST_F(CmdsSettings, ThePermissionCommandsDoNothing) {
  start_agent();
  // Both permission commands answer null and leave the configuration unchanged.
  const auto before = config_in_memory();
  EXPECT_EQ(call("request_music_automation").payload, "null");
  EXPECT_EQ(call("open_accessibility_settings").payload, "null");
  EXPECT_EQ(config_in_memory(), before);
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test
