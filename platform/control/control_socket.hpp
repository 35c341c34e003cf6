#pragma once
// The control socket of the emulated desktop: a Unix-domain socket at the path that
// PORDAVIX_PLATFORM_CONTROL names, taking JSON lines (PlatformControl requests) and answering
// each with one line. Without the variable nothing listens.
//
// Another program of the same user is the only expected peer, but the socket is treated as a
// local attack surface: it is a LineServer (platform/system/line_server.hpp), made only inside a
// private folder of the user, mode 0600, turning away peers of another user (the superuser's
// programs are served), with bounded lines and connections; malformed input gets an error line,
// never a crash.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/control/platform_control.hpp"

namespace pordavix::platform::control {

inline constexpr std::string_view kControlVariable = "PORDAVIX_PLATFORM_CONTROL";
// The longest request line; a longer one is answered with an error and ends the connection.
inline constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;
// Connections served at once; a further one gets an error line and is closed.
inline constexpr std::size_t kMaxConnections = 8;

class ControlSocket {
 public:
  // Listens at `path` (absolute). Refused, with the reason, when the folder is not the user's
  // own and private, when the path is taken by something that is not a socket, or when another
  // program listens there already. A socket file left by an earlier run is replaced.
  [[nodiscard]] static std::expected<std::unique_ptr<ControlSocket>, std::string> listen(
      const std::string& path, std::shared_ptr<PlatformControl> control);
  // Stops: closes the listener and every connection (a request running to its end first),
  // waits for the threads, and removes the socket file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  [[nodiscard]] const std::string& path() const;

  struct Impl;

 private:
  explicit ControlSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The control socket at the path the environment variable names, or nullptr when it is unset
// or empty.
[[nodiscard]] std::expected<std::unique_ptr<ControlSocket>, std::string> start_control_socket_from_environment(
    std::shared_ptr<PlatformControl> control);

}  // namespace pordavix::platform::control
