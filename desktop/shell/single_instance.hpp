#pragma once
// One running instance per user: the first launch holds a lock file and listens on a Unix
// socket (a LineServer, platform/system/line_server.hpp), both in a per-user private folder and
// named from the application's identifier ("<identifier>-sim" and "<identifier>-sic"). A later
// launch finds the lock held, hands its arguments and working folder to the running instance
// through the socket, and ends.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/system/line_server.hpp"

namespace pordavix::desktop {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // The launch was given to the running instance (`delivered` false when it did not answer).
  struct HandedOver {
    bool delivered = false;
  };
  using Outcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // Becomes the running instance, or hands `launch` to the one that runs. Errors are problems
  // with the folder, the lock or the socket.
  [[nodiscard]] static std::expected<Outcome, std::string> acquire(const std::string& identifier,
                                                                   const std::string& folder, const HandOver& launch);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Starts taking hand-overs; `on_handover` is called on a thread of the socket, one at a time,
  // before the launch is told that it was taken (so it must not wait long).
  void start(std::function<void(HandOver)> on_handover);
  // Stops listening, removes the socket and releases the lock (before a restart, so the new
  // process can take them). Idempotent.
  void release();

  [[nodiscard]] int lock_fd() const { return lock_fd_.get(); }
  [[nodiscard]] int socket_fd() const { return server_->listening_fd(); }
  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }

 private:
  SingleInstance(base::UniqueFd lock_fd, std::unique_ptr<platform::LineServer> server);

  base::UniqueFd lock_fd_;
  std::unique_ptr<platform::LineServer> server_;
  std::string socket_path_;
  std::mutex handover_mutex_;  // one hand-over at a time
};

// The message a launch sends: one JSON line {"args":[...],"cwd":"..."}.
[[nodiscard]] std::string encode_handover(const HandOver& h);
[[nodiscard]] std::expected<HandOver, std::string> decode_handover(std::string_view line);

}  // namespace pordavix::desktop
