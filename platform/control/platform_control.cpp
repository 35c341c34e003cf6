/*
 * Carries out control requests against the emulated desktop: media sessions and player processes,
 * audio devices, injected call failures, logs, and RFCOMM phone connections. run_line parses a
 * line, and PlatformControl::run checks its shape and turns exceptions into error text. State::run
 * then finds the action in a table and calls its handler with a Call holding the current media and
 * audio drivers. Handlers read fields through small readers that throw RequestError through bad(),
 * so a bad field ends the request with its message. State keeps the players added here and the
 * connected Bluetooth clients under one mutex, and a foreground hook reopens a player's last
 * session when its window is raised.
 */
#include "platform/control/platform_control.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/audio/audio_emulation.hpp"
#include "platform/media/media_driver.hpp"
#include "platform/rfcomm/rfcomm_emulation.hpp"

namespace pordavix::platform::control {
namespace {

using json = nlohmann::ordered_json;

// A request that cannot be carried out. Thrown only inside this unit: run() turns it into the
// error text, so the readers of the many optional fields stay short.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Never returns. Every field reader below reports bad input through it, and PlatformControl::run
// catches the RequestError and makes its text the reply's error.
[[noreturn]] void bad(const std::string& text) { throw RequestError(text); }

// --- fields -------------------------------------------------------------------------------------

const json* member(const json& in, const char* key) {
  // A null pointer means the key is absent. A JSON null that is present is returned as a value,
  // and the optional readers treat it like absence.
  auto it = in.find(key);
  return it == in.end() ? nullptr : &*it;
}

std::string text_of(const json& v, const char* key) {
  if (!v.is_string()) bad(fmt::format("\"{}\" must be a string", key));
  return v.get<std::string>();
}

std::string required_text(const json& in, const char* key) {
  const json* v = member(in, key);
  if (!v) bad(fmt::format("\"{}\" is missing", key));
  return text_of(*v, key);
}

std::optional<std::string> optional_text(const json& in, const char* key) {
  const json* v = member(in, key);
  if (!v || v->is_null()) return std::nullopt;
  return text_of(*v, key);
}

bool bool_of(const json& v, const char* key) {
  if (!v.is_boolean()) bad(fmt::format("\"{}\" must be true or false", key));
  return v.get<bool>();
}

std::optional<bool> optional_bool(const json& in, const char* key) {
  const json* v = member(in, key);
  if (!v || v->is_null()) return std::nullopt;
  return bool_of(*v, key);
}

// Non-negative integers arrive as unsigned JSON numbers and negative ones as signed, while floats
// such as 2.0 are refused as not whole. A number outside the range falls out of its branch to the
// range message, e.g. times -3 with 1..1000000 gives "\"times\" must be between 1 and 1000000".
std::int64_t integer_of(const json& v, const char* key, std::int64_t min, std::int64_t max) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= min && i <= max) return i;
  } else {
    bad(fmt::format("\"{}\" must be a whole number", key));
  }
  bad(fmt::format("\"{}\" must be between {} and {}", key, min, max));
}

std::optional<std::int64_t> optional_integer(const json& in, const char* key, std::int64_t min, std::int64_t max) {
  const json* v = member(in, key);
  if (!v || v->is_null()) return std::nullopt;
  return integer_of(*v, key, min, max);
}

float level_of(const json& in, const char* key) {
  const json* v = member(in, key);
  if (!v) bad(fmt::format("\"{}\" is missing", key));
  if (!v->is_number()) bad(fmt::format("\"{}\" must be a number", key));
  const double d = v->get<double>();
  // Written as a negation, so any value that fails either comparison is refused.
  if (!(d >= 0.0 && d <= 1.0)) bad(fmt::format("\"{}\" must be between 0.0 and 1.0", key));
  return static_cast<float>(d);
}

// Media times in milliseconds, up to about 35 years, so that their 100-ns ticks never overflow.
constexpr std::int64_t kMaxMediaMs = std::int64_t{1} << 40;

// Takes milliseconds in 0..2^40 and converts them with ticks_of_ms; session_json divides by 10'000
// to go back, so 1500 ms is reported as 1500 again.
std::int64_t ticks_field(const json& v, const char* key) {
  return ticks_of_ms(integer_of(v, key, 0, kMaxMediaMs));
}

// --- names --------------------------------------------------------------------------------------

constexpr std::array<std::pair<const char*, std::int32_t>, 6> kStatuses{
    {{"closed", 0}, {"opened", 1}, {"changing", 2}, {"stopped", 3}, {"playing", 4}, {"paused", 5}}};
// A repeat mode's code is its index here: off 0, one 1, all 2. Both repeat_code and session_json
// depend on this order.
constexpr std::array<const char*, 3> kRepeatModes{"off", "one", "all"};

std::int32_t status_code(const std::string& name) {
  for (const auto& [n, code] : kStatuses)
    if (name == n) return code;
  bad(fmt::format("unknown status \"{}\" (playing, paused, stopped, changing, opened or closed)", name));
}

// A code missing from the table is returned as the bare number, so an unexpected status still
// shows up in the state reply.
json status_name(std::int32_t code) {
  for (const auto& [n, c] : kStatuses)
    if (c == code) return n;
  return code;
}

// A JSON null clears the repeat mode to nullopt; a string must be one of the three names.
std::optional<std::int32_t> repeat_code(const json& v) {
  if (v.is_null()) return std::nullopt;
  const std::string name = text_of(v, "repeat");
  for (std::size_t i = 0; i < kRepeatModes.size(); ++i)
    if (name == kRepeatModes[i]) return static_cast<std::int32_t>(i);
  bad(fmt::format("unknown repeat mode \"{}\" (off, one or all)", name));
}

// The capability names phones see, and the session control each stands for.
using Controls = emulation::ControlsState;
// Maps each capability name to a member pointer into ControlsState, where "seek" stands for the
// position flag. The same table is used to read requests and to write session_json, so the names
// round-trip.
constexpr std::array<std::pair<const char*, bool Controls::*>, 8> kCapabilities{{{"play", &Controls::play},
                                                                                 {"pause", &Controls::pause},
                                                                                 {"stop", &Controls::stop},
                                                                                 {"next", &Controls::next},
                                                                                 {"previous", &Controls::previous},
                                                                                 {"seek", &Controls::position},
                                                                                 {"shuffle", &Controls::shuffle},
                                                                                 {"repeat", &Controls::repeat}}};

// --- artwork ------------------------------------------------------------------------------------

std::optional<MediaDriver::ThumbnailState> artwork_of(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) bad("\"artwork\" must be an object with \"content_type\" and \"data\" (base64), or null");
  MediaDriver::ThumbnailState t;
  t.content_type = base::utf8_to_utf16(required_text(v, "content_type"));
  const std::string data = required_text(v, "data");
  // Base64 yields at most three bytes per four characters, and the extra three bytes leave room
  // for an unpadded tail. The buffer is trimmed to the decoded length afterwards.
  t.bytes.resize(data.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // The decode must succeed and also consume the whole string, so trailing text where the decoder
  // stopped leaves end short and is refused.
  if (sodium_base642bin(t.bytes.data(), t.bytes.size(), data.data(), data.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != data.data() + data.size())
    bad("\"artwork\": \"data\" is not base64");
  t.bytes.resize(length);
  return t;
}

// --- sessions -----------------------------------------------------------------------------------

using SessionState = MediaDriver::SessionState;

// Applies the fields of a session description that are present.
void apply_session_fields(SessionState& s, const json& in) {
  // Text fields skip both absence and null. The fields below use member() directly, so a null
  // duration_ms or position_ms reaches integer_of and is refused, while a null shuffle, repeat or
  // artwork clears that value.
  if (auto v = optional_text(in, "title")) s.title = base::utf8_to_utf16(*v);
  if (auto v = optional_text(in, "artist")) s.artist = base::utf8_to_utf16(*v);
  if (auto v = optional_text(in, "album")) s.album_title = base::utf8_to_utf16(*v);
  if (auto v = optional_text(in, "status")) s.playback_status = status_code(*v);
  if (const json* v = member(in, "duration_ms")) s.end_ticks = ticks_field(*v, "duration_ms");
  if (const json* v = member(in, "position_ms")) s.position_ticks = ticks_field(*v, "position_ms");
  if (const json* v = member(in, "shuffle"))
    s.shuffle_active = v->is_null() ? std::nullopt : std::optional<bool>(bool_of(*v, "shuffle"));
  if (const json* v = member(in, "repeat")) s.auto_repeat_mode = repeat_code(*v);
  if (const json* v = member(in, "artwork")) s.thumbnail = artwork_of(*v);
  if (const json* c = member(in, "capabilities")) {
    if (!c->is_object()) bad("\"capabilities\" must be an object of booleans");
    // Capabilities that are not named keep their flag. An unknown key throws partway through the
    // loop, but every caller passes a working copy, so nothing reaches the media emulation.
    for (const auto& [key, value] : c->items()) {
      auto it = std::ranges::find_if(kCapabilities, [&](const auto& e) { return key == e.first; });
      if (it == kCapabilities.end()) bad(fmt::format("unknown capability \"{}\"", key));
      s.controls.*(it->second) = bool_of(value, "capabilities");
    }
  }
}

json session_json(const SessionState& s, bool current) {
  json o = json::object();
  o["id"] = base::utf16_to_utf8(s.app_id);
  o["title"] = base::utf16_to_utf8(s.title);
  o["artist"] = base::utf16_to_utf8(s.artist);
  o["album"] = base::utf16_to_utf8(s.album_title);
  o["status"] = status_name(s.playback_status);
  // Converts ticks back to milliseconds at 10'000 ticks of 100 ns per millisecond, truncating any
  // remainder.
  o["position_ms"] = s.position_ticks / 10'000;
  o["duration_ms"] = s.end_ticks / 10'000;
  o["shuffle"] = s.shuffle_active ? json(*s.shuffle_active) : json(nullptr);
  // Only codes 0..2 have names; any other stored code is reported as null instead of indexing past
  // the table.
  o["repeat"] = s.auto_repeat_mode && *s.auto_repeat_mode >= 0 && *s.auto_repeat_mode < 3
                    ? json(kRepeatModes[static_cast<std::size_t>(*s.auto_repeat_mode)])
                    : json(nullptr);
  json caps = json::object();
  for (const auto& [name, flag] : kCapabilities) caps[name] = s.controls.*flag;
  o["capabilities"] = std::move(caps);
  // Artwork is summarised by its content type and byte count; the bytes themselves are not sent
  // back.
  o["artwork"] = s.thumbnail ? json{{"content_type", base::utf16_to_utf8(s.thumbnail->content_type)},
                                    {"bytes", s.thumbnail->bytes.size()}}
                             : json(nullptr);
  o["current"] = current;
  return o;
}

std::u16string session_id(const json& in) { return base::utf8_to_utf16(required_text(in, "id")); }

std::uint64_t session_key(const MediaDriver& media, const json& in) {
  auto key = media.find_session(session_id(in));
  if (!key) bad("no such session");
  return *key;
}

// Changes a session and raises the events a player would for what changed.
void change_session(MediaDriver& media, const json& in) {
  // Works on a copy: every field is checked and applied to `after` before the session is written,
  // so a rejected field leaves the session untouched.
  const auto key = session_key(media, in);
  const auto before = media.session(key);
  if (!before) bad("no such session");
  auto after = *before;
  apply_session_fields(after, in);
  after.last_updated_ticks = media.now_filetime();
  (void)media.update_session(key, [&](SessionState& s) { s = after; });
  // Each event fires only for its own group of fields, compared before and after. Playback info
  // also fires whenever capabilities were sent, and the timeline event fires whenever either time
  // field was sent, even if unchanged.
  if (after.title != before->title || after.artist != before->artist || after.album_title != before->album_title ||
      after.thumbnail != before->thumbnail)
    media.fire_media_properties_changed(key);
  if (after.playback_status != before->playback_status || after.shuffle_active != before->shuffle_active ||
      after.auto_repeat_mode != before->auto_repeat_mode || member(in, "capabilities"))
    media.fire_playback_info_changed(key);
  if (member(in, "position_ms") || member(in, "duration_ms")) media.fire_timeline_properties_changed(key);
}

// --- faults ---------------------------------------------------------------------------------------

constexpr std::array<const char*, 12> kAudioCalls{"CoInitializeEx",
                                                  "CoCreateInstance",
                                                  "GetDefaultAudioEndpoint",
                                                  "Activate",
                                                  "RegisterEndpointNotificationCallback",
                                                  "UnregisterEndpointNotificationCallback",
                                                  "RegisterControlChangeNotify",
                                                  "UnregisterControlChangeNotify",
                                                  "GetMasterVolumeLevelScalar",
                                                  "SetMasterVolumeLevelScalar",
                                                  "GetMute",
                                                  "SetMute"};

bool is_audio_call(const std::string& call) {
  return std::ranges::any_of(kAudioCalls, [&](const char* c) { return call == c; });
}

// Accepts a decimal string, a string with a 0x prefix, or a number from INT32_MIN to 0xFFFFFFFF,
// all folded to the same 32-bit pattern. For example, "0x80004005", 2147500037 and -2147467259 all
// give one code.
std::int32_t hresult_of(const json& v) {
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    std::string_view digits = text;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Refuses an empty digit run (such as a bare "0x"), a character that from_chars rejects or
    // stops at, including a sign, and any value over 32 bits.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 0xFFFFFFFFu)
      bad(fmt::format("\"hresult\" is not a 32-bit code: \"{}\"", text));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  const auto n = integer_of(v, "hresult", std::numeric_limits<std::int32_t>::min(), 0xFFFFFFFFll);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
}

// --- Bluetooth ------------------------------------------------------------------------------------

using winsock::Guid;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", optionally in braces, to a GUID's memory layout.
Guid guid_of(const std::string& text) {
  // Checks the 8-4-4-4-12 layout with dashes at positions 8, 13, 18 and 23 and collects the 32 hex
  // digits. It then parses them in pairs and reorders the bytes.
  const std::string invalid = fmt::format("\"service\" is not a UUID: \"{}\"", text);
  std::string_view t = text;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) bad(invalid);
  std::string hex;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (t[i] == '-')) bad(invalid);
    if (!dash) hex += t[i];
  }
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Each pair of hex digits becomes one byte; a non-hex character makes from_chars fail or stop
    // early, and both cases are refused.
    const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, raw[i], 16);
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) bad(invalid);
  }
  // The first three groups are stored little-endian.
  constexpr std::array<std::size_t, 16> order{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid g{};
  // For example, text starting 00112233-4455-6677 is stored as 33 22 11 00 55 44 77 66, followed
  // by the last eight bytes unchanged.
  for (std::size_t i = 0; i < 16; ++i) g[i] = raw[order[i]];
  return g;
}

// Inverse of guid_of. It always writes uppercase without braces, reading the first three groups
// back in reversed byte order.
std::string guid_text(const Guid& g) {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                     g[15]);
}

// Most Bluetooth phones connected through the control at once, and the longest a read waits.
constexpr std::size_t kMaxBluetoothClients = 32;
// Caps bt_read's timeout_ms, so one request waits at most 30 s for a first line.
constexpr std::int64_t kMaxReadWaitMs = 30'000;

// Held through shared_ptr by both the table and running requests, so a request that already has
// one keeps the phone alive after bt_close takes it out of the table.
struct BluetoothClient {
  std::mutex mutex;  // one reader or writer at a time
  winsock::RfcommPhone phone;
  explicit BluetoothClient(winsock::RfcommPhone p) : phone(std::move(p)) {}
};

// A player added through the control: its process and window, and the session it opens again
// when its window is brought to the front after the session ended.
struct Player {
  std::u16string app_id;
  std::uint32_t pid = 0;
  std::uint64_t hwnd = 0;
  bool returns_when_raised = true;
  std::optional<SessionState> last_session;  // none: the player never had a session
};

// Each entry's monotonic_ns is the call's receive time since its clock's epoch, in nanoseconds,
// next to its sequence number.
json transport_log(const MediaDriver& media) {
  json out = json::array();
  for (const auto& c : media.transport_calls()) {
    out.push_back(json{
        {"app_id", base::utf16_to_utf8(c.app_id)},
        {"call", c.call},
        {"argument", c.argument},
        {"accepted", c.accepted},
        {"monotonic_ns",
         std::chrono::duration_cast<std::chrono::nanoseconds>(c.received_at.time_since_epoch()).count()},
        {"seq", c.seq}});
  }
  return out;
}

json window_log_of(const MediaDriver& media) {
  json out = json::array();
  for (const auto& c : media.window_calls())
    out.push_back(json{{"call", c.call}, {"hwnd", c.hwnd}, {"argument", c.argument}, {"result", c.result}});
  return out;
}

// What a request's handler works on: the emulations installed at the time of the call, and
// the request.
struct Call {
  // Both drivers are fetched by value once per request in State::run, and the handler uses these
  // same objects throughout.
  MediaDriver media;
  AudioDriver audio;
  const json& in;
};

// The audio device that the request names, or the default output device.
std::string audio_device(AudioDriver& audio, const json& in) {
  // A named device must be listed and present; a listed device that is not present counts as
  // missing.
  if (auto id = optional_text(in, "device")) {
    if (!std::ranges::any_of(audio.devices(), [&](const auto& d) { return d.present && d.id == *id; }))
      bad("no such audio device");
    return *id;
  }
  auto id = audio.default_device();
  if (!id) bad("no default audio device");
  return *id;
}

}  // namespace

struct PlatformControl::State : std::enable_shared_from_this<State> {
  std::mutex mutex;  // guards the maps; taken before an emulation's own lock, never while one is held
  std::map<std::u16string, Player> players;
  std::map<std::uint64_t, std::shared_ptr<BluetoothClient>> bluetooth;
  std::uint64_t next_client = 1;

  json run(const json& in);
  void window_raised(MediaDriver media, std::uint64_t hwnd);

  // One handler per action (the table in run() names them).
  json add_session(Call& c);
  json change_session(Call& c);
  json remove_session(Call& c);
  json set_current(Call& c);
  json add_player(Call& c);
  json close_player(Call& c);
  json set_volume(Call& c);
  json set_mute(Call& c);
  json add_device(Call& c);
  json remove_device(Call& c);
  json set_default_device(Call& c);
  json fail_next(Call& c);
  json clear_faults(Call& c);
  json log(Call& c);
  json window_log(Call& c);
  json state(Call& c);
  json display(Call& c);
  json bt_connect(Call& c);
  json bt_send(Call& c);
  json bt_read(Call& c);
  json bt_close(Call& c);

  // The client that the request's "client" names; taken out of the table when `remove`.
  std::shared_ptr<BluetoothClient> bluetooth_client(const json& in, bool remove);
  json describe(const MediaDriver& media, const AudioDriver& audio);
};

json PlatformControl::State::add_player(Call& c) {
  MediaDriver& media = c.media;
  const json& in = c.in;
  // The id is checked against the players table and then against existing sessions, both before
  // anything is created.
  const auto id = session_id(in);
  if (id.empty()) bad("\"id\" must not be empty");
  {
    std::lock_guard lock(mutex);
    if (players.contains(id)) bad("a player with this id exists");
  }
  if (media.find_session(id)) bad("a session with this id exists");
  SessionState session;
  session.announces_media = true;
  session.app_id = id;
  session.last_updated_ticks = media.now_filetime();
  apply_session_fields(session, in);

  MediaDriver::PlayerSpec spec;
  // exe defaults to the id. Id "player.exe" without exe gives exe_file "player.exe" and no
  // process_app_id, while exe "p.exe" sets process_app_id to the id.
  const std::string exe = optional_text(in, "exe").value_or(base::utf16_to_utf8(id));
  if (exe.empty()) bad("\"exe\" must not be empty");
  spec.exe_file = base::utf8_to_utf16(exe);
  // A player whose executable's name is not its id tells Windows the id itself.
  if (spec.exe_file != id) spec.process_app_id = id;
  if (optional_bool(in, "window").value_or(true)) {
    auto title = optional_text(in, "window_title");
    // The window title falls back to the session title, then to the exe name; it is checked as
    // non-empty after the fallbacks.
    if (!title) title = session.title.empty() ? exe : base::utf16_to_utf8(session.title);
    if (title->empty()) bad("\"window_title\" must not be empty");
    spec.window_title = base::utf8_to_utf16(*title);
  }
  const bool minimized = optional_bool(in, "minimized").value_or(false);
  const bool returns = optional_bool(in, "returns_when_raised").value_or(true);
  const bool current = optional_bool(in, "current").value_or(false);
  const bool open_session = optional_bool(in, "session").value_or(true);
  // With session false the player starts without one and last_session stays empty, so raising its
  // window never opens a session.
  if (open_session) spec.session = session;

  // The hook lives in the desktop, so it names the desktop without holding it.
  std::weak_ptr<State> weak = weak_from_this();
  // Registered on every add_player. The hook reacts only while State still exists and the current
  // media driver belongs to the same desktop as when it was set.
  media.on_foreground([weak, desktop = media.desktop().get()](std::uint64_t hwnd) {
    auto self = weak.lock();
    auto current = MediaDriver::current();
    if (self && current.desktop().get() == desktop) self->window_raised(current, hwnd);
  });
  auto made = media.add_player(std::move(spec));
  // The window is marked iconic after creation; this is skipped when no window was made and hwnd
  // is 0.
  if (made.hwnd != 0 && minimized)
    (void)media.update_window(made.hwnd, [](MediaDriver::WindowState& w) { w.iconic = true; });
  if (current && made.session) media.set_current_session(made.session);
  {
    std::lock_guard lock(mutex);
    // Stores the session as given at creation, so a raised window can reopen it; remove_session
    // later overwrites it with the session's final state.
    players[id] = Player{id, made.pid, made.hwnd, returns,
                         open_session ? std::optional<SessionState>(std::move(session)) : std::nullopt};
  }
  return json{{"pid", made.pid}, {"hwnd", made.hwnd}};
}

// The player's process exits: its window closes and its session ends.
json PlatformControl::State::close_player(Call& c) {
  MediaDriver& media = c.media;
  const auto id = session_id(c.in);
  // The player is taken out of the table under the lock first, so window_raised no longer finds it
  // while its process is ended.
  Player player;
  {
    std::lock_guard lock(mutex);
    auto it = players.find(id);
    if (it == players.end()) bad("no such player");
    player = std::move(it->second);
    players.erase(it);
  }
  (void)media.end_process(player.pid);
  // The session is found by id after the process ends, so a session with the player's id is
  // removed whoever added it.
  if (auto key = media.find_session(id)) (void)media.remove_session(*key);
  return nullptr;
}

// A raised player window whose session has ended: the player opens its session again, as a
// player brought to the front resumes playing. Runs on the thread that raised the window.
void PlatformControl::State::window_raised(MediaDriver media, std::uint64_t hwnd) {
  std::optional<SessionState> again;
  {
    std::lock_guard lock(mutex);
    // A player qualifies only if it owns the raised window, returns when raised, once had a
    // session and has none open now; with several matches, the last in id order wins.
    for (const auto& [id, p] : players)
      if (p.hwnd == hwnd && p.returns_when_raised && p.last_session && !media.find_session(id)) again = p.last_session;
  }
  if (!again) return;
  // The ended session's key is cleared and its timestamp refreshed before it is added again.
  again->key = 0;
  again->last_updated_ticks = media.now_filetime();
  (void)media.add_session(std::move(*again));
}

json PlatformControl::State::set_volume(Call& c) {
  const float level = level_of(c.in, "level");
  (void)c.audio.set_level(audio_device(c.audio, c.in), level);
  return nullptr;
}

json PlatformControl::State::set_mute(Call& c) {
  const json* muted = member(c.in, "muted");
  if (!muted) bad("\"muted\" is missing");
  // muted is required and must be a boolean; the device is resolved after it, falling back to the
  // default output device.
  const bool value = bool_of(*muted, "muted");
  (void)c.audio.set_mute(audio_device(c.audio, c.in), value);
  return nullptr;
}

json PlatformControl::State::add_device(Call& c) {
  const json& in = c.in;
  const std::string id = required_text(in, "device");
  if (id.empty()) bad("\"device\" must not be empty");
  if (std::ranges::any_of(c.audio.devices(), [&](const auto& d) { return d.present && d.id == id; }))
    bad("an audio device with this id exists");
  // The name defaults to the id and the level to 0.5; default true calls replace_default_device
  // instead of add_device.
  const std::string name = optional_text(in, "name").value_or(id);
  const float level = member(in, "level") ? level_of(in, "level") : 0.5f;
  const bool muted = optional_bool(in, "muted").value_or(false);
  if (optional_bool(in, "default").value_or(false))
    c.audio.replace_default_device(id, name, level, muted);
  else
    c.audio.add_device(id, name, level, muted);
  return nullptr;
}

json PlatformControl::State::remove_device(Call& c) {
  if (!c.audio.remove_device(required_text(c.in, "device"))) bad("no such audio device");
  return nullptr;
}

json PlatformControl::State::set_default_device(Call& c) {
  if (!c.audio.set_default_device(required_text(c.in, "device"))) bad("no such audio device");
  return nullptr;
}

json PlatformControl::State::bt_connect(Call& c) {
  auto rfcomm = winsock::RfcommDriver::current();
  std::optional<Guid> service;
  // Without a service, every offered service must share one class id: two different ids are
  // refused, and so is an empty list.
  if (auto text = optional_text(c.in, "service")) {
    service = guid_of(*text);
  } else {
    // Without a service the phone takes the one the PC offers, as after a service search.
    for (const auto& s : rfcomm.services()) {
      if (service && *service != s.service_class_id)
        bad("several Bluetooth services are offered: name one in \"service\"");
      service = s.service_class_id;
    }
    if (!service) bad("no Bluetooth service is offered (is Bluetooth switched on?)");
  }
  {
    std::lock_guard lock(mutex);
    // The lock covers only the count check; the connect itself runs without the maps' lock held.
    if (bluetooth.size() >= kMaxBluetoothClients)
      bad(fmt::format("at most {} Bluetooth phones can be connected at once", kMaxBluetoothClients));
  }
  auto phone = rfcomm.connect(*service, optional_bool(c.in, "paired").value_or(true));
  if (!phone) bad(fmt::format("the connection was refused (Winsock error {})", phone.error()));
  std::lock_guard lock(mutex);
  // Client ids count up from 1 and are not reused within one PlatformControl.
  const auto id = next_client++;
  bluetooth.emplace(id, std::make_shared<BluetoothClient>(std::move(*phone)));
  return json{{"client", id}};
}

std::shared_ptr<BluetoothClient> PlatformControl::State::bluetooth_client(const json& in, bool remove) {
  const json* client_field = member(in, "client");
  if (!client_field) bad("\"client\" is missing");
  // The id must be a whole number; it is looked up under the maps' lock.
  const auto id =
      static_cast<std::uint64_t>(integer_of(*client_field, "client", 1, std::numeric_limits<std::int64_t>::max()));
  std::lock_guard lock(mutex);
  auto it = bluetooth.find(id);
  if (it == bluetooth.end()) bad("no such Bluetooth client");
  auto client = it->second;
  // With remove the entry leaves the table here, and the returned pointer keeps the client alive
  // for the caller.
  if (remove) bluetooth.erase(it);
  return client;
}

json PlatformControl::State::bt_close(Call& c) {
  auto client = bluetooth_client(c.in, true);
  // Taking the client's lock makes close wait for a send or read already running on the same
  // client.
  std::lock_guard lock(client->mutex);
  client->phone.close();
  return nullptr;
}

json PlatformControl::State::bt_send(Call& c) {
  auto client = bluetooth_client(c.in, false);
  std::lock_guard lock(client->mutex);
  const std::string line = required_text(c.in, "line");
  // A line feed inside would split one message into two lines; send_all adds the single
  // terminator.
  if (line.find('\n') != std::string::npos) bad("\"line\" must not contain a line feed");
  if (!client->phone.send_all(line + "\n")) bad("the PC has closed the connection");
  return nullptr;
}

// Waits for a first line, then takes every line that has arrived.
json PlatformControl::State::bt_read(Call& c) {
  auto client = bluetooth_client(c.in, false);
  std::lock_guard lock(client->mutex);
  // timeout_ms runs from 0 to 30000, defaults to 1000, and applies only to the wait for the first
  // line.
  const auto wait = std::chrono::milliseconds(optional_integer(c.in, "timeout_ms", 0, kMaxReadWaitMs).value_or(1000));
  json lines = json::array();
  // After the first line, zero-wait reads collect what has already arrived; an empty array means
  // nothing came within the wait. Each line is made valid UTF-8 before entering the JSON.
  for (auto line = client->phone.read_line(wait); line; line = client->phone.read_line(std::chrono::milliseconds(0)))
    lines.push_back(base::utf8_lossy(*line));
  return json{{"lines", std::move(lines)}, {"closed", client->phone.closed()}};
}

json PlatformControl::State::describe(const MediaDriver& media, const AudioDriver& audio) {
  json out = json::object();
  const auto current = media.current_session();
  json sessions = json::array();
  // A session is marked current when its key equals the media driver's current session.
  for (const auto& s : media.sessions()) sessions.push_back(session_json(s, current == s.key));
  out["sessions"] = std::move(sessions);

  json players_out = json::array();
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, p] : players) {
      // A player whose window no longer exists, or who never had one, shows window_title null.
      const auto w = p.hwnd ? media.window(p.hwnd) : std::nullopt;
      players_out.push_back(json{{"id", base::utf16_to_utf8(id)},
                                 {"pid", p.pid},
                                 {"hwnd", p.hwnd},
                                 {"window_title", w ? json(base::utf16_to_utf8(w->title)) : json(nullptr)},
                                 {"session_open", media.find_session(id).has_value()}});
    }
  }
  out["players"] = std::move(players_out);

  json devices = json::array();
  const auto default_device = audio.default_device();
  for (const auto& d : audio.devices()) {
    // Devices that are not present are left out, matching how audio_device treats them.
    if (!d.present) continue;
    devices.push_back(
        json{{"id", d.id}, {"name", d.name}, {"level", d.level}, {"muted", d.muted}, {"default", default_device == d.id}});
  }
  out["audio_devices"] = std::move(devices);

  json services = json::array();
  // The service list comes from the current RFCOMM emulation, read without the maps' lock.
  for (const auto& s : winsock::RfcommDriver::current().services())
    services.push_back(json{{"name", s.name}, {"service", guid_text(s.service_class_id)}});
  json clients = json::array();
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, c] : bluetooth) clients.push_back(id);
  }
  out["bluetooth"] = json{{"services", std::move(services)}, {"clients", std::move(clients)}};
  return out;
}

// Where this program's windows are: its X display with the authority file that opens it, and
// the session bus its accessibility tree hangs off, as the program itself was given them. Tools
// of the same user take a screenshot or press a button of the settings window through them; the
// socket's own rules keep other users out.
static json display_of_this_process() {
  // An unset or empty variable is reported as null.
  const auto variable = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? json(std::string(v)) : json(nullptr);
  };
  return json{{"pid", ::getpid()},
              {"display", variable("DISPLAY")},
              {"xauthority", variable("XAUTHORITY")},
              {"session_bus", variable("DBUS_SESSION_BUS_ADDRESS")}};
}

json PlatformControl::State::add_session(Call& c) {
  SessionState s;
  s.announces_media = true;
  s.app_id = session_id(c.in);
  if (s.app_id.empty()) bad("\"id\" must not be empty");
  s.last_updated_ticks = c.media.now_filetime();
  apply_session_fields(s, c.in);
  (void)c.media.add_session(std::move(s), optional_bool(c.in, "current").value_or(false));
  return nullptr;
}

json PlatformControl::State::change_session(Call& c) {
  control::change_session(c.media, c.in);
  return nullptr;
}

json PlatformControl::State::remove_session(Call& c) {
  const auto key = session_key(c.media, c.in);
  // A player's session that ends is kept as it was, to open again when the player is raised.
  if (auto last = c.media.session(key)) {
    std::lock_guard lock(mutex);
    // Records the session's final state on the player with the same id before removing it, so
    // window_raised reopens it as it ended rather than as it was created.
    if (auto it = players.find(last->app_id); it != players.end()) it->second.last_session = *last;
  }
  if (!c.media.remove_session(key)) bad("no such session");
  return nullptr;
}

json PlatformControl::State::set_current(Call& c) {
  // An absent or null id clears the current session; any other id must name an existing session.
  if (!member(c.in, "id") || c.in["id"].is_null())
    c.media.set_current_session(std::nullopt);
  else
    c.media.set_current_session(session_key(c.media, c.in));
  return nullptr;
}

json PlatformControl::State::fail_next(Call& c) {
  const json& in = c.in;
  const std::string call = required_text(in, "call");
  // hresult defaults to E_FAIL_HR, message replaces the error's text, and times ranges from 1 to
  // 1000000 with a default of 1.
  const std::int32_t hresult = member(in, "hresult") ? hresult_of(in["hresult"]) : E_FAIL_HR;
  PlatformError error = hresult_error(hresult);
  if (auto message = optional_text(in, "message")) error.message = *message;
  const int times = static_cast<int>(optional_integer(in, "times", 1, 1'000'000).value_or(1));
  // Names in kAudioCalls go to the audio emulation. Any other name, known or not, goes to the
  // media emulation together with the optional target.
  if (is_audio_call(call))
    c.audio.fail_call(call, std::move(error), times);
  else
    c.media.fail(call, std::move(error), optional_text(in, "target"), times);
  return nullptr;
}

json PlatformControl::State::clear_faults(Call& c) {
  c.media.clear_faults();
  c.audio.clear_faults();
  return nullptr;
}

json PlatformControl::State::log(Call& c) { return transport_log(c.media); }
json PlatformControl::State::window_log(Call& c) { return window_log_of(c.media); }
json PlatformControl::State::state(Call& c) { return describe(c.media, c.audio); }
json PlatformControl::State::display(Call&) { return display_of_this_process(); }

json PlatformControl::State::run(const json& in) {
  // Each action's name, compared byte for byte, and its handler.
  struct Action {
    std::string_view name;
    json (State::*handler)(Call&);
  };
  // Action names are compared exactly, so a different case or extra spaces give "unknown action".
  static constexpr auto kActions = std::to_array<Action>({
      {"add_session", &State::add_session},
      {"change_session", &State::change_session},
      {"remove_session", &State::remove_session},
      {"set_current", &State::set_current},
      {"add_player", &State::add_player},
      {"close_player", &State::close_player},
      {"set_volume", &State::set_volume},
      {"set_mute", &State::set_mute},
      {"add_device", &State::add_device},
      {"remove_device", &State::remove_device},
      {"set_default_device", &State::set_default_device},
      {"fail_next", &State::fail_next},
      {"clear_faults", &State::clear_faults},
      {"log", &State::log},
      {"window_log", &State::window_log},
      {"state", &State::state},
      {"display", &State::display},
      {"bt_connect", &State::bt_connect},
      {"bt_send", &State::bt_send},
      {"bt_read", &State::bt_read},
      {"bt_close", &State::bt_close},
  });
  // PlatformControl::run has already checked that action is a string, so this conversion cannot
  // throw.
  const std::string action = in["action"].get<std::string>();
  const auto it = std::ranges::find(kActions, std::string_view(action), &Action::name);
  if (it == kActions.end()) bad(fmt::format("unknown action \"{}\"", action));
  // The current drivers are fetched only once the action is known to exist.
  Call call{MediaDriver::current(), AudioDriver::current(), in};
  return (this->*(it->handler))(call);
}

PlatformControl::PlatformControl() : state_(std::make_shared<State>()) {}

PlatformControl::~PlatformControl() {
  // Phones still connected hang up; a raised window no longer brings a session back.
  std::lock_guard lock(state_->mutex);
  // Only the table's references are dropped; a request still holding a client keeps it until that
  // request returns.
  state_->bluetooth.clear();
}

// A wrongly shaped request is answered before anything runs. RequestError text becomes the error
// as is, and any other exception's text gets a prefix.
std::expected<nlohmann::ordered_json, std::string> PlatformControl::run(const nlohmann::ordered_json& request) {
  if (!request.is_object() || !request.contains("action") || !request["action"].is_string())
    return std::unexpected(std::string("expected a JSON object with a string \"action\""));
  try {
    return state_->run(request);
  } catch (const RequestError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    // Any other failure of one request (memory, a platform fault) ends only that request.
    return std::unexpected(fmt::format("the request failed: {}", e.what()));
  }
}

std::string PlatformControl::run_line(std::string_view line) {
  json out = json::object();
  // Parses without exceptions: a malformed line yields a discarded value instead of throwing.
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded()) {
    out = json{{"action", nullptr}, {"ok", false}, {"error", "not valid JSON"}, {"value", nullptr}};
  } else {
    // The reply echoes the action only when it is a string, so the reply to {"action": 5} has
    // action null.
    out["action"] = request.is_object() && request.contains("action") && request["action"].is_string()
                        ? request["action"]
                        : json(nullptr);
    auto result = run(request);
    out["ok"] = result.has_value();
    out["error"] = result ? json(nullptr) : json(result.error());
    out["value"] = result ? std::move(*result) : json(nullptr);
  }
  // Dumps on one line without indentation. Invalid UTF-8 in any string is replaced instead of
  // throwing, so echoed text cannot make the dump fail.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pordavix::platform::control
