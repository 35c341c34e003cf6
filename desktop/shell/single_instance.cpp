/*
 * Keeps one running instance per user with an flock-held lock file and a Unix-socket line server.
 * acquire checks the socket path, then tries a non-blocking exclusive lock. The winner clears any
 * stale socket and listens; a loser connects, sends its launch as one JSON line and waits for an
 * "ok" line. start installs a handler that decodes each line and runs the callback under
 * handover_mutex_ before answering; release stops the server before dropping the lock.
 */
#include "desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "platform/system/line_server.hpp"

namespace pordavix::desktop {

namespace {

constexpr std::string_view kTarget = "pordavix_desktop_lib::shell";
constexpr std::size_t kMaxMessage = 64 * 1024;

using base::errno_text;

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly its size is too long.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void set_receive_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE. A zero-byte send
    // counts as failure, so the loop cannot spin.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line feed; nothing on a time-out, an error or an over-long message.
std::optional<std::string> read_line(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
    // Bytes after the first line feed are dropped. The limit is checked only after appending, so
    // up to one chunk past kMaxMessage may be read before giving up.
    if (const auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
    if (buf.size() > kMaxMessage) return std::nullopt;
  }
}

// Hands the launch to the running instance.
SingleInstance::HandedOver hand_over(const std::string& socket_path, const HandOver& launch) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return {};
  // The running instance binds its socket right after taking the lock; give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      set_receive_timeout(fd.get(), std::chrono::seconds(5));
      SingleInstance::HandedOver out;
      if (send_all(fd.get(), encode_handover(launch) + "\n")) {
        const auto reply = read_line(fd.get());
        // Only a line that is exactly "ok" counts as delivered. Five seconds of silence, a closed
        // connection or any other answer leaves it false.
        out.delivered = reply && *reply == "ok";
      }
      return out;
    }
    const int e = errno;
    // ENOENT (not bound yet), ECONNREFUSED (nobody accepting) and EAGAIN (backlog full) are
    // retried every 50 ms until the deadline. Any other error, or running out of time, gives
    // delivered false.
    if ((e != ENOENT && e != ECONNREFUSED && e != EAGAIN) || std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string encode_handover(const HandOver& h) {
  nlohmann::ordered_json j;
  j["args"] = h.args;
  j["cwd"] = h.cwd;
  // The compact dump keeps the message on one line, because line feeds inside strings are escaped.
  // Invalid UTF-8 is replaced instead of throwing, and ordered_json puts "args" before "cwd".
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<HandOver, std::string> decode_handover(std::string_view line) {
  // Parsing without exceptions gives a discarded value on bad input, which fails the object check.
  // Extra keys are ignored, and one non-string argument rejects the whole message.
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::unexpected(std::string("not a JSON object"));
  const auto args = j.find("args");
  const auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array()) return std::unexpected(std::string("args missing"));
  if (cwd == j.end() || !cwd->is_string()) return std::unexpected(std::string("cwd missing"));
  HandOver h;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::unexpected(std::string("args must be texts"));
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = cwd->get<std::string>();
  return h;
}

SingleInstance::SingleInstance(base::UniqueFd lock_fd, std::unique_ptr<platform::LineServer> server)
    : lock_fd_(std::move(lock_fd)), server_(std::move(server)), socket_path_(server_->path()) {}

SingleInstance::~SingleInstance() { release(); }

std::expected<SingleInstance::Outcome, std::string> SingleInstance::acquire(const std::string& identifier,
                                                                            const std::string& folder,
                                                                            const HandOver& launch) {
  const auto lock_path = fmt::format("{}/{}-sim", folder, identifier);
  const auto socket_path = fmt::format("{}/{}-sic", folder, identifier);
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return std::unexpected(fmt::format("socket path too long: {}", socket_path));

  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  base::UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd) return std::unexpected(fmt::format("cannot open {}: {}", lock_path, errno_text(errno)));
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    // The file is closed before the hand-over, which can wait up to three seconds to connect plus
    // five for the reply.
    lock_fd.reset();
    if (e != EWOULDBLOCK) return std::unexpected(fmt::format("cannot lock {}: {}", lock_path, errno_text(e)));
    return Outcome(hand_over(socket_path, launch));
  }

  // The lock is ours: whatever is left at the socket's path belongs to an instance that died.
  ::unlink(socket_path.c_str());
  platform::LineServer::Options options;
  options.thread_name = "pdx-single-inst";
  options.connection_thread_name = "pdx-single-conn";
  options.max_line_bytes = kMaxMessage;
  options.max_connections = 4;
  options.idle_limit = std::chrono::seconds(2);
  auto server = platform::LineServer::listen(socket_path, std::move(options));
  if (!server) return std::unexpected(server.error());
  return Outcome(std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock_fd), std::move(*server))));
}

void SingleInstance::start(std::function<void(HandOver)> on_handover) {
  if (!server_) return;
  // Launches are handed over one at a time, and each hears "ok" only once its hand-over is
  // taken here, so it never ends before that.
  auto handle = [this, cb = std::move(on_handover)](std::string_view line) {
    auto h = decode_handover(line);
    if (!h) {
      PDX_LOG(Warn, kTarget, "ignored a malformed second launch");
      // A malformed line gets no answer, so its sender sees no "ok" and reports delivered false.
      return platform::LineServer::Answer{std::nullopt, false};
    }
    PDX_LOG(Info, kTarget, "second launch handed over");
    {
      std::lock_guard lock(handover_mutex_);
      if (cb) cb(std::move(*h));
    }
    return platform::LineServer::Answer{std::string("ok"), false};
  };
  if (!server_->serve(std::move(handle))) PDX_LOG(Warn, kTarget, "second launches cannot be taken");
}

void SingleInstance::release() {
  // Listening stops before the lock is dropped, so by the time another process can take the lock,
  // this one no longer takes hand-overs.
  if (server_) server_->stop();
  lock_fd_.reset();
}

}  // namespace pordavix::desktop
