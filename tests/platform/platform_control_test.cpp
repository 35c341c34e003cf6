/*
 * Drives PlatformControl through JSON requests and checks the effects on the emulated media,
 * audio, COM/WinRT and Bluetooth drivers that each test installs fresh. Each request is handled by
 * run, which gives either a JSON value or an error text. run_line wraps the same handling in a
 * one-line reply that carries the action, ok, error and value. The fixture's ok and error helpers
 * record a test failure when the outcome is the other one, then hand back an empty value so the
 * test can go on.
 */
#include "platform/control/platform_control.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/audio/audio_emulation.hpp"
#include "platform/media/media_driver.hpp"
#include "platform/media/media_sessions.hpp"
#include "platform/media/windows_processes.hpp"
#include "platform/rfcomm/rfcomm_emulation.hpp"
#include "support/rfcomm_listening.hpp"

namespace pordavix::platform::control {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class PlatformControlTest : public ::testing::Test {
 protected:
  // Runs before each test; the fresh drivers keep sessions, devices and faults from leaking
  // between tests.
  void SetUp() override {
    media_ = MediaDriver::install_fresh();
    audio_ = AudioDriver::install_fresh();
    audio_->add_device("speakers", "Speakers", 0.5f, false);
    // Requests that name no device act on the default one, so a default is needed from the start.
    ASSERT_TRUE(audio_->set_default_device("speakers"));
  }

  // Returns the value of a request expected to succeed; on failure it logs the request and its
  // error and returns a null JSON.
  json ok(const json& request) {
    auto r = control_.run(request);
    EXPECT_TRUE(r.has_value()) << request.dump() << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  // Returns the error text of a request expected to fail, or an empty string if it unexpectedly
  // succeeded.
  std::string error(const json& request) {
    auto r = control_.run(request);
    EXPECT_FALSE(r.has_value()) << request.dump();
    return r ? std::string() : r.error();
  }

  std::optional<MediaDriver> media_;
  std::optional<AudioDriver> audio_;
  // Built with the fixture object, so it exists before SetUp installs the drivers.
  PlatformControl control_;
};

TEST_F(PlatformControlTest, SessionsAreAddedChangedAndRemovedAsAPlayerWould) {
  // status paused becomes playback_status 5, repeat all becomes auto_repeat_mode 2, and the
  // millisecond times become ticks of 10,000 per ms, so 200000 ms gives 2,000,000,000 ticks.
  ok({{"action", "add_session"},
      {"id", "Spotify.exe"},
      {"title", "Song"},
      {"artist", "Band"},
      {"status", "paused"},
      {"duration_ms", 200000},
      {"position_ms", 1500},
      {"repeat", "all"},
      {"capabilities", {{"seek", false}}},
      {"artwork", {{"content_type", "image/png"}, {"data", "iVBORw0K"}}},
      {"current", true}});
  const auto key = media_->find_session(u"Spotify.exe");
  ASSERT_TRUE(key.has_value());
  auto s = *media_->session(*key);
  EXPECT_EQ(s.title, u"Song");
  EXPECT_EQ(s.playback_status, 5);
  EXPECT_EQ(s.end_ticks, 200000 * 10'000LL);
  EXPECT_EQ(s.position_ticks, 1500 * 10'000LL);
  EXPECT_EQ(s.auto_repeat_mode, 2);
  // Naming seek as false clears controls.position, while play, which is not named, stays enabled.
  EXPECT_FALSE(s.controls.position);
  EXPECT_TRUE(s.controls.play);
  ASSERT_TRUE(s.thumbnail.has_value());
  // The artwork's base64 data is stored decoded as thumbnail bytes.
  EXPECT_EQ(s.thumbnail->bytes, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n'}));
  EXPECT_EQ(media_->current_session(), key);

  // A change names only the fields to alter; artwork set to null removes the thumbnail.
  ok({{"action", "change_session"}, {"id", "Spotify.exe"}, {"status", "playing"}, {"artwork", nullptr}});
  s = *media_->session(*key);
  EXPECT_EQ(s.playback_status, 4);
  EXPECT_FALSE(s.thumbnail.has_value());
  EXPECT_EQ(s.title, u"Song");  // fields not named stay

  const auto state = ok({{"action", "state"}});
  ASSERT_EQ(state["sessions"].size(), 1u);
  EXPECT_EQ(state["sessions"][0]["status"], "playing");
  EXPECT_EQ(state["sessions"][0]["repeat"], "all");
  EXPECT_EQ(state["sessions"][0]["current"], true);
  EXPECT_EQ(state["audio_devices"][0]["id"], "speakers");

  // A null id leaves no current session.
  ok({{"action", "set_current"}, {"id", nullptr}});
  EXPECT_EQ(media_->current_session(), std::nullopt);
  ok({{"action", "remove_session"}, {"id", "Spotify.exe"}});
  EXPECT_TRUE(media_->sessions().empty());
  // A second remove of the same id fails instead of doing nothing.
  EXPECT_EQ(error({{"action", "remove_session"}, {"id", "Spotify.exe"}}), "no such session");
}

TEST_F(PlatformControlTest, MalformedRequestsAreAnsweredWithAnError) {
  // Gives the change_session cases below an existing session, so each of them fails only on its
  // bad field.
  ok({{"action", "add_session"}, {"id", "a"}});
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "expected a JSON object with a string \"action\""},
      {{{"action", 3}}, "expected a JSON object with a string \"action\""},
      {{{"action", "reboot"}}, "unknown action \"reboot\""},
      {{{"action", "add_session"}}, "\"id\" is missing"},
      {{{"action", "add_session"}, {"id", 7}}, "\"id\" must be a string"},
      {{{"action", "add_session"}, {"id", ""}}, "\"id\" must not be empty"},
      {{{"action", "change_session"}, {"id", "a"}, {"status", "rewinding"}},
       "unknown status \"rewinding\" (playing, paused, stopped, changing, opened or closed)"},
      {{{"action", "change_session"}, {"id", "a"}, {"duration_ms", -1}},
       "\"duration_ms\" must be between 0 and 1099511627776"},
      {{{"action", "change_session"}, {"id", "a"}, {"position_ms", 1.5}}, "\"position_ms\" must be a whole number"},
      {{{"action", "change_session"}, {"id", "a"}, {"capabilities", {{"fly", true}}}}, "unknown capability \"fly\""},
      {{{"action", "change_session"}, {"id", "a"}, {"artwork", {{"content_type", "image/png"}, {"data", "***"}}}},
       "\"artwork\": \"data\" is not base64"},
      {{{"action", "set_volume"}, {"level", 1.5}}, "\"level\" must be between 0.0 and 1.0"},
      {{{"action", "set_volume"}, {"level", "loud"}}, "\"level\" must be a number"},
      {{{"action", "set_mute"}}, "\"muted\" is missing"},
      {{{"action", "set_volume"}, {"level", 0.5}, {"device", "hdmi"}}, "no such audio device"},
      {{{"action", "fail_next"}, {"call", "GetMute"}, {"hresult", "0xZZ"}}, "\"hresult\" is not a 32-bit code: \"0xZZ\""},
      {{{"action", "bt_read"}, {"client", 9}}, "no such Bluetooth client"},
      {{{"action", "bt_connect"}, {"service", "not-a-uuid"}}, "\"service\" is not a UUID: \"not-a-uuid\""},
      {{{"action", "bt_connect"}, {"service", "41EE98E4-4695-434C-93813-A75A3324401"}},
       "\"service\" is not a UUID: \"41EE98E4-4695-434C-93813-A75A3324401\""},
      {{{"action", "close_player"}, {"id", "a"}}, "no such player"},
  };
  // Each malformed request must fail with exactly its expected text; the UUID cases cover a wrong
  // shape and groups of the wrong length.
  for (const auto& [request, text] : cases) EXPECT_EQ(error(request), text) << request.dump();

  // One answer line per request line, whatever the line holds.
  EXPECT_EQ(control_.run_line("{\"action\""),
            R"({"action":null,"ok":false,"error":"not valid JSON","value":null})");
  // Nesting deep enough to overflow a recursive reader's stack.
  EXPECT_EQ(control_.run_line(std::string(200'000, '[') + std::string(200'000, ']')),
            R"({"action":null,"ok":false,"error":"expected a JSON object with a string \"action\"","value":null})");
  // An unfinished document fails to parse, so the reply carries a null action even though the text
  // starts with one.
  EXPECT_EQ(control_.run_line(R"({"action":"log","x":)" + std::string(200'000, '[')),
            R"({"action":null,"ok":false,"error":"not valid JSON","value":null})");
  // Once the request parses, the reply echoes its action even when the action fails.
  EXPECT_EQ(control_.run_line(R"({"action":"remove_session","id":"zz"})"),
            R"({"action":"remove_session","ok":false,"error":"no such session","value":null})");
  // Succeeds because session a was added above; an action with no result answers with a null
  // value.
  EXPECT_EQ(control_.run_line(R"({"action":"set_current","id":"a"})"),
            R"({"action":"set_current","ok":true,"error":null,"value":null})");
}

TEST_F(PlatformControlTest, APlayerRaisedAfterItsSessionEndedOpensItAgain) {
  // add_player opens a window for the player and also a session, unless asked not to; the reply
  // gives the window handle.
  const auto made = ok({{"action", "add_player"},
                        {"id", "Spotify.exe"},
                        {"title", "Night Drive"},
                        {"status", "paused"},
                        {"minimized", true}});
  const auto hwnd = made["hwnd"].get<std::uint64_t>();
  const auto window = media_->window(hwnd);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->title, u"Night Drive");
  EXPECT_TRUE(window->iconic);
  ASSERT_TRUE(media_->find_session(u"Spotify.exe").has_value());

  // The title changed here is the one the reopened session must bring back.
  ok({{"action", "change_session"}, {"id", "Spotify.exe"}, {"title", "Second Song"}});
  ok({{"action", "remove_session"}, {"id", "Spotify.exe"}});
  EXPECT_FALSE(media_->find_session(u"Spotify.exe").has_value());
  EXPECT_TRUE(media_->window(hwnd).has_value());  // the player still runs

  // Bringing the window forward, as the player recovery does, opens the session as it last was.
  EXPECT_NE(win32::SetForegroundWindow(hwnd), 0);
  // Raising the window reopened the session with the last title and the status paused (5), as it
  // stood before removal.
  const auto again = media_->find_session(u"Spotify.exe");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(media_->session(*again)->title, u"Second Song");
  EXPECT_EQ(media_->session(*again)->playback_status, 5);
  // Raised again while its session is open, it opens no second one.
  EXPECT_NE(win32::SetForegroundWindow(hwnd), 0);
  // A raise while the session is open must not add a duplicate.
  EXPECT_EQ(media_->sessions().size(), 1u);

  // A player told not to come back stays without a session.
  const auto other = ok({{"action", "add_player"}, {"id", "vlc.exe"}, {"returns_when_raised", false}});
  // With returns_when_raised false, the raise below must leave the player without a session.
  ok({{"action", "remove_session"}, {"id", "vlc.exe"}});
  EXPECT_NE(win32::SetForegroundWindow(other["hwnd"].get<std::uint64_t>()), 0);
  EXPECT_FALSE(media_->find_session(u"vlc.exe").has_value());
  // Nor does a player that never had a session.
  const auto silent = ok({{"action", "add_player"}, {"id", "mpv.exe"}, {"session", false}});
  EXPECT_NE(win32::SetForegroundWindow(silent["hwnd"].get<std::uint64_t>()), 0);
  EXPECT_FALSE(media_->find_session(u"mpv.exe").has_value());

  // Player ids are unique, as long as the player runs, even after its session was removed.
  EXPECT_EQ(error({{"action", "add_player"}, {"id", "Spotify.exe"}}), "a player with this id exists");
  // Closing a player removes both its window and its session.
  ok({{"action", "close_player"}, {"id", "Spotify.exe"}});
  EXPECT_FALSE(media_->window(hwnd).has_value());
  EXPECT_FALSE(media_->find_session(u"Spotify.exe").has_value());
}

TEST_F(PlatformControlTest, AudioDevicesAndTheMixer) {
  // Without a device, volume and mute go to the default device, here speakers.
  ok({{"action", "set_volume"}, {"level", 0.25}});
  ok({{"action", "set_mute"}, {"muted", true}});
  EXPECT_EQ(audio_->level("speakers"), 0.25f);
  EXPECT_EQ(audio_->muted("speakers"), true);

  // default true makes the new device the default in place of speakers.
  ok({{"action", "add_device"}, {"device", "hdmi"}, {"name", "HDMI"}, {"level", 0.75}, {"default", true}});
  EXPECT_EQ(audio_->default_device(), "hdmi");
  ok({{"action", "set_volume"}, {"level", 0.5}});  // the default device now
  EXPECT_EQ(audio_->level("hdmi"), 0.5f);
  EXPECT_EQ(audio_->level("speakers"), 0.25f);
  // Device ids are unique.
  EXPECT_EQ(error({{"action", "add_device"}, {"device", "hdmi"}}), "an audio device with this id exists");

  ok({{"action", "set_default_device"}, {"device", "speakers"}});
  EXPECT_EQ(audio_->default_device(), "speakers");
  // Removing the default device leaves no default; none is chosen in its place.
  ok({{"action", "remove_device"}, {"device", "speakers"}});
  EXPECT_EQ(audio_->default_device(), std::nullopt);
  // Default-device requests fail once no default exists.
  EXPECT_EQ(error({{"action", "set_mute"}, {"muted", false}}), "no default audio device");
  EXPECT_EQ(error({{"action", "set_default_device"}, {"device", "speakers"}}), "no such audio device");
  const auto devices = ok({{"action", "state"}})["audio_devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["id"], "hdmi");
  // hdmi is not made the default after speakers went away.
  EXPECT_EQ(devices[0]["default"], false);
}

TEST_F(PlatformControlTest, FaultsOnNamedCallsAndTheTransportLog) {
  // The next calls of each name fail with the error given, with the platform's message by default.
  ok({{"action", "fail_next"}, {"call", "CoInitializeEx"}, {"hresult", "0x80070005"}});
  // The hresult may be given as a number, and the error shows it in hex; times 2 makes the next
  // two calls fail with this message.
  ok({{"action", "fail_next"}, {"call", "GetActivationFactory"}, {"hresult", 2147500037u}, {"message", "Broken"},
      {"times", 2}});
  const auto com = co_initialize_ex(CoInit::MultiThreaded);
  ASSERT_FALSE(com.has_value());
  EXPECT_EQ(com.error().display(), "Access is denied. (0x80070005)");
  ASSERT_TRUE(co_initialize_ex(CoInit::MultiThreaded).has_value());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(winrt::GetActivationFactory(winrt::SESSION_MANAGER_CLASS).error().display(), "Broken (0x80004005)");
  auto factory = winrt::GetActivationFactory(winrt::SESSION_MANAGER_CLASS);
  ASSERT_TRUE(factory.has_value());

  ok({{"action", "add_session"}, {"id", "Spotify.exe"}, {"current", true}});
  // With no hresult given, the call still fails, as the next check shows.
  ok({{"action", "fail_next"}, {"call", "TryPauseAsync"}});
  auto session = (*(*factory)->RequestAsync())->GetCurrentSession();
  ASSERT_TRUE(session.has_value() && *session);
  EXPECT_FALSE((*session)->TryPauseAsync().has_value());
  // Removes all pending faults, so the next pause goes through.
  ok({{"action", "clear_faults"}});
  EXPECT_EQ((*session)->TryPauseAsync(), true);
  // The log holds only the accepted pause; the failed attempt left no entry.
  const auto log = ok({{"action", "log"}});
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["app_id"], "Spotify.exe");
  EXPECT_EQ(log[0]["call"], "TryPauseAsync");
  EXPECT_EQ(log[0]["accepted"], true);
  // Balances the successful co_initialize_ex above.
  co_uninitialize();
}

TEST_F(PlatformControlTest, ABluetoothPhoneConnectsSendsAndReadsLines) {
  auto rfcomm = winsock::RfcommDriver::install_fresh();
  // With no listening service registered, there is nothing to connect to.
  EXPECT_EQ(error({{"action", "bt_connect"}}), "no Bluetooth service is offered (is Bluetooth switched on?)");

  winsock::WsaData data;
  ASSERT_EQ(winsock::wsa_startup(winsock::MAKEWORD_2_2, &data), 0);
  test::Listening pc;
  ASSERT_TRUE(pc.open());
  // Opening the listener registered its service, which state now reports.
  const auto services = ok({{"action", "state"}})["bluetooth"]["services"];
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]["name"], "Pordavix Test");
  EXPECT_EQ(services[0]["service"], "41EE98E4-4695-434C-9381-3A75A3324401");

  // An unpaired phone is refused, with the Winsock code in the text.
  EXPECT_EQ(error({{"action", "bt_connect"}, {"paired", false}}), "the connection was refused (Winsock error 10061)");
  // The service may be written in braces and lower case; it still matches the registered
  // upper-case UUID.
  const auto client = ok({{"action", "bt_connect"}, {"service", "{41ee98e4-4695-434c-9381-3a75a3324401}"}})["client"];
  // Takes the connection the phone just made, on the PC's side.
  const auto accepted = winsock::accept(pc.socket, nullptr, nullptr);
  ASSERT_NE(accepted, winsock::INVALID_SOCKET);

  ok({{"action", "bt_send"}, {"client", client}, {"line", "{\"type\":\"ping\"}"}});
  char buf[64];
  // 16 bytes: the 15-byte line plus the line feed added by bt_send.
  ASSERT_EQ(winsock::recv(accepted, buf, sizeof buf, 0), 16);
  EXPECT_EQ(std::string(buf, 16), "{\"type\":\"ping\"}\n");
  // A line with a line feed in it would arrive as two lines, so bt_send refuses it.
  EXPECT_EQ(error({{"action", "bt_send"}, {"client", client}, {"line", "a\nb"}}), "\"line\" must not contain a line feed");

  ASSERT_EQ(winsock::send(accepted, "one\ntwo\nthr", 11, 0), 11);
  // Only whole lines are returned; the trailing thr stays buffered until its line feed arrives.
  EXPECT_EQ(ok({{"action", "bt_read"}, {"client", client}}), (json{{"lines", {"one", "two"}}, {"closed", false}}));
  // timeout_ms 0 returns at once with whatever whole lines are ready, here none.
  EXPECT_EQ(ok({{"action", "bt_read"}, {"client", client}, {"timeout_ms", 0}}),
            (json{{"lines", json::array()}, {"closed", false}}));
  // The PC hangs up: what it sent first is still read.
  ASSERT_EQ(winsock::send(accepted, "ee\n", 3, 0), 3);
  EXPECT_EQ(winsock::closesocket(accepted), 0);
  // The buffered thr joins the late ee into three, and closed reports the hang-up in the same
  // answer.
  EXPECT_EQ(ok({{"action", "bt_read"}, {"client", client}, {"timeout_ms", 5000}}),
            (json{{"lines", {"three"}}, {"closed", true}}));
  EXPECT_EQ(ok({{"action", "bt_read"}, {"client", client}, {"timeout_ms", 5000}}),
            (json{{"lines", json::array()}, {"closed", true}}));
  // Sending fails once the PC has closed its side.
  EXPECT_EQ(error({{"action", "bt_send"}, {"client", client}, {"line", "x"}}), "the PC has closed the connection");

  ok({{"action", "bt_close"}, {"client", client}});
  // bt_close frees the client id, so a second close finds no such client.
  EXPECT_EQ(error({{"action", "bt_close"}, {"client", client}}), "no such Bluetooth client");
  EXPECT_EQ(winsock::closesocket(pc.socket), 0);
  (void)winsock::wsa_cleanup();
}

}  // namespace
}  // namespace pordavix::platform::control
