#pragma once
// Switches for the tests of the whole program: environment variables through which a test
// answers message boxes, reads the installer launches back, or points the updater at a local
// server with its own CA and signing key.
//
// Only a build made for the tests has them: the CMake option PORDAVIX_TEST_SWITCHES (off by
// default; the Makefile's test configure turns it on) compiles the reading in. Any other build,
// a package above all, reads none of these variables: `test_switch` then gives nothing.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pordavix::platform {

// "<button id>" or "<button id>:<file>": every message box answers at once (message_box.hpp).
inline constexpr std::string_view kMessageBoxTestSwitch = "PORDAVIX_TEST_MESSAGE_BOX";
// A file that every installer launch is appended to as a JSON line (shell_execute.hpp).
inline constexpr std::string_view kShellExecuteRecordSwitch = "PORDAVIX_SHELL_EXECUTE_RECORD";
// The updater's endpoint, public key (base64) and CA file in place of the built-in ones.
inline constexpr std::string_view kUpdaterEndpointSwitch = "PORDAVIX_TEST_UPDATER_ENDPOINT";
inline constexpr std::string_view kUpdaterPubkeySwitch = "PORDAVIX_TEST_UPDATER_PUBKEY";
inline constexpr std::string_view kUpdaterCaSwitch = "PORDAVIX_TEST_UPDATER_CA";

inline constexpr std::array<std::string_view, 5> kTestSwitches = {
    kMessageBoxTestSwitch, kShellExecuteRecordSwitch, kUpdaterEndpointSwitch, kUpdaterPubkeySwitch, kUpdaterCaSwitch};

// Whether this build reads the switches at all.
[[nodiscard]] bool test_switches_built();

// The switch's value when this build reads switches and the variable is set; nothing otherwise.
[[nodiscard]] std::optional<std::string> test_switch(std::string_view name);

}  // namespace pordavix::platform
