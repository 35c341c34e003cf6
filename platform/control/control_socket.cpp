/*
 * Wraps a LineServer as the control socket. listen() sets its thread names, line and connection
 * limits and refusal replies, then starts it with a handler that passes each line to
 * PlatformControl::run_line. Only after the server is serving is it handed to a ControlSocket
 * through its Impl. start_control_socket_from_environment reads the path from the control variable
 * and listens there, or returns an empty pointer when nothing is set.
 */
#include "platform/control/control_socket.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/system/line_server.hpp"

namespace pordavix::platform::control {
namespace {

// Builds a reply with the same four keys, in the same order, as PlatformControl::run_line's
// replies, so a refused client can read it like any other answer; ordered_json keeps the insertion
// order in the dump.
std::string error_line(std::string_view error) {
  const nlohmann::ordered_json out{{"action", nullptr}, {"ok", false}, {"error", std::string(error)}, {"value", nullptr}};
  return out.dump();
}

}  // namespace

struct ControlSocket::Impl {
  std::unique_ptr<LineServer> server;
};

ControlSocket::ControlSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlSocket::~ControlSocket() = default;
const std::string& ControlSocket::path() const { return impl_->server->path(); }

std::expected<std::unique_ptr<ControlSocket>, std::string> ControlSocket::listen(
    const std::string& path, std::shared_ptr<PlatformControl> control) {
  LineServer::Options options;
  options.thread_name = "platform-control";
  options.connection_thread_name = "platform-ctl-conn";
  options.max_line_bytes = kMaxLineBytes;
  options.max_connections = kMaxConnections;
  options.admit_superuser = true;
  // Maps each refusal reason to the error line sent for it, with the limit filled in; a reason
  // outside the switch yields nullopt.
  options.refusal_line = [](LineServer::Refusal why) -> std::optional<std::string> {
    switch (why) {
      case LineServer::Refusal::ForeignPeer:
        return error_line("this control socket serves only its own user");
      case LineServer::Refusal::TooManyConnections:
        return error_line(fmt::format("too many control connections (at most {})", kMaxConnections));
      case LineServer::Refusal::LineTooLong:
        return error_line(fmt::format("a request line is longer than {} bytes", kMaxLineBytes));
    }
    return std::nullopt;
  };
  auto server = LineServer::listen(path, std::move(options));
  if (!server) return std::unexpected(server.error());
  // The handler owns a share of the PlatformControl, so the control stays alive for as long as the
  // server keeps the handler, whatever the caller does with its own pointer.
  const bool serving = (*server)->serve([control = std::move(control)](std::string_view line) {
    return LineServer::Answer{control->run_line(line), true};
  });
  // If the serving thread cannot start, the server object is dropped here and the error is
  // returned instead of a socket.
  if (!serving) return std::unexpected(std::string("cannot start the control thread"));
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(*server);
  return std::unique_ptr<ControlSocket>(new ControlSocket(std::move(impl)));
}

std::expected<std::unique_ptr<ControlSocket>, std::string> start_control_socket_from_environment(
    std::shared_ptr<PlatformControl> control) {
  const char* value = std::getenv(std::string(kControlVariable).c_str());
  // An unset or empty variable gives a success holding a null socket, not an error, so callers can
  // tell "not asked for" apart from "failed to listen".
  if (!value || *value == '\0') return std::unique_ptr<ControlSocket>();
  return ControlSocket::listen(value, std::move(control));
}

}  // namespace pordavix::platform::control
