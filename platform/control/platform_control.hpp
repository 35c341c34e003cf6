#pragma once
// The emulated desktop driven from outside: one request (a JSON object with an "action") in,
// one answer out. It plays the user's players (sessions, processes and windows), the system's
// mixer and audio devices, faults on named platform calls, and Bluetooth phones connecting over
// the RFCOMM emulation. The agent harness's "platform" lines and the control socket of the
// program (platform/control/control_socket.hpp) both run their requests through here; the
// actions and their fields are listed in docs/platform-control.md.
//
// Every action works on the emulations installed at the time of the call
// (MediaDriver::current(), AudioDriver::current(), RfcommDriver::current()). Requests may come
// from several threads at once.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pordavix::platform::control {

class PlatformControl {
 public:
  PlatformControl();
  ~PlatformControl();
  PlatformControl(const PlatformControl&) = delete;
  PlatformControl& operator=(const PlatformControl&) = delete;

  // The action's value (null for the actions that only change something), or the error text.
  // Malformed requests are errors, never exceptions.
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> run(const nlohmann::ordered_json& request);

  // One request line to one answer line (without its line feed):
  // {"action":NAME|null,"ok":BOOL,"error":TEXT|null,"value":VALUE|null}. A line that is not a
  // JSON object with a string "action" gets ok false.
  [[nodiscard]] std::string run_line(std::string_view line);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pordavix::platform::control
