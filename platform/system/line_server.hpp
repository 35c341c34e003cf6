#pragma once
// A local server of text lines: a Unix-domain stream socket inside a private folder of this
// user, serving only this user's programs. Each connection sends request lines (ended by a line
// feed; a carriage return before it is dropped, blank lines are skipped) and gets the handler's
// answer lines back, in order. It carries the program's local sockets: the hand-over of a second
// launch to the running instance and the emulated desktop's control socket.
//
// What makes it safe to leave on a shared machine: the socket is made only inside a private
// folder (private_folder.hpp) and gets mode 0600; a peer of another user is turned away; lines
// and connections are bounded; a silent peer can be timed out; stopping closes every connection
// and removes the socket file (only while it is still the one made here).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pordavix::platform {

class LineServer {
 public:
  // What the handler makes of one request line: the line to answer (without its line feed;
  // none: no answer) and whether the connection goes on.
  struct Answer {
    std::optional<std::string> line;
    bool keep_open = true;
  };
  // Called on the connection's thread; connections run side by side.
  using Handler = std::function<Answer(std::string_view line)>;

  // Why a connection is ended by the server itself.
  enum class Refusal : std::uint8_t { ForeignPeer, TooManyConnections, LineTooLong };

  struct Options {
    std::string thread_name;             // the accepting thread
    std::string connection_thread_name;  // each connection's thread
    std::size_t max_line_bytes = 65536;  // a longer line ends the connection
    std::size_t max_connections = 8;     // served at once; a further one is turned away
    // How long a connection may stay silent before it is closed; none: as long as it likes.
    std::optional<std::chrono::milliseconds> idle_limit;
    // The superuser's programs are served too (they can reach any user's socket anyway).
    bool admit_superuser = false;
    // The line a connection gets before the server ends it; none: it is closed without a word.
    std::function<std::optional<std::string>(Refusal)> refusal_line;
  };

  // Makes the socket at `path` (absolute, at most 107 bytes) and listens, without serving yet
  // (connections wait until `serve`). Refused, with a text for people, when the folder breaks
  // the private-folder rule (a missing one is made), when the path is taken by something that
  // is not a socket, or when another program listens there. A socket file whose program has
  // gone is replaced.
  [[nodiscard]] static std::expected<std::unique_ptr<LineServer>, std::string> listen(const std::string& path,
                                                                                      Options options);
  // Stops, as `stop` does.
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Starts taking connections. False when its thread cannot be started. Once only.
  [[nodiscard]] bool serve(Handler handler);
  // Closes the listener and every connection (a line being handled runs to its end first), waits
  // for the threads and removes the socket file. Idempotent.
  void stop();

  [[nodiscard]] const std::string& path() const;
  // The listening socket, while it listens.
  [[nodiscard]] int listening_fd() const;

  struct Impl;

 private:
  explicit LineServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pordavix::platform
