#include "platform/control/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/thread.hpp"

namespace pordavix::platform::control {
namespace {

std::string system_error(const std::string& what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send_error_line(int fd, std::string_view error) {
  nlohmann::ordered_json out{{"action", nullptr}, {"ok", false}, {"error", std::string(error)}, {"value", nullptr}};
  write_all(fd, out.dump() + "\n");
}

// The folder must be a real folder (not a link to one) of this user, closed to everyone else;
// a missing one is made so.
std::expected<void, std::string> check_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(system_error(fmt::format("cannot make the folder {}", folder.string()), errno));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(system_error(fmt::format("cannot read the folder {}", folder.string()), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("the folder {} is not this user's own", folder.string()));
  if ((st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("the folder {} is open to other users (it must have mode 0700)", folder.string()));
  return {};
}

bool someone_listens(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

struct ControlSocket::Impl {
  std::string path;
  std::shared_ptr<PlatformControl> control;
  int listen_fd = -1;
  int wake_read = -1, wake_write = -1;
  ino_t inode = 0;
  std::optional<base::NamedThread> acceptor;

  struct Connection {
    int fd = -1;
    std::atomic<bool> finished{false};
    std::optional<base::NamedThread> thread;
  };
  std::mutex mutex;  // guards connections
  std::list<Connection> connections;

  ~Impl() {
    if (wake_write >= 0) (void)!::write(wake_write, "x", 1);
    if (acceptor) acceptor->join();
    {
      std::lock_guard lock(mutex);
      for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& c : connections) {
      if (c.thread) c.thread->join();
      ::close(c.fd);
    }
    // The socket file goes only while it is still the one made here.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) ::unlink(path.c_str());
    for (int fd : {listen_fd, wake_read, wake_write})
      if (fd >= 0) ::close(fd);
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or memory: wait a little instead of spinning on the ready listener.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) ::poll(nullptr, 0, 100);
        continue;
      }
      admit(fd);
    }
  }

  void admit(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != ::geteuid() && peer.uid != 0)) {
      send_error_line(fd, "this control socket serves only its own user");
      ::close(fd);
      return;
    }
    std::lock_guard lock(mutex);
    // Connections that have ended make room first.
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->finished.load()) {
        ++it;
        continue;
      }
      it->thread->join();
      ::close(it->fd);
      it = connections.erase(it);
    }
    if (connections.size() >= kMaxConnections) {
      send_error_line(fd, fmt::format("too many control connections (at most {})", kMaxConnections));
      ::close(fd);
      return;
    }
    auto& c = connections.emplace_back();
    c.fd = fd;
    c.thread = base::spawn_named("platform-ctl-conn", 0, [this, &c] {
      serve(c.fd);
      // The peer sees the end at once; the descriptor is closed when the slot is reused.
      ::shutdown(c.fd, SHUT_RDWR);
      c.finished = true;
    });
    if (!c.thread) {
      ::close(fd);
      connections.pop_back();
    }
  }

  // Reads lines and answers each; ends at the peer's end of stream, on a line over the limit,
  // or when the socket stops.
  void serve(int fd) {
    std::string buffer;
    std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto nl = buffer.find('\n', scanned); nl != std::string::npos; nl = buffer.find('\n', start)) {
        std::string_view line(buffer.data() + start, nl - start);
        if (line.size() > kMaxLineBytes) return send_too_long(fd);
        start = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        write_all(fd, control->run_line(line) + "\n");
      }
      buffer.erase(0, start);
      scanned = buffer.size();
      if (buffer.size() > kMaxLineBytes) return send_too_long(fd);
    }
  }

  static void send_too_long(int fd) {
    send_error_line(fd, fmt::format("a request line is longer than {} bytes", kMaxLineBytes));
  }
};

ControlSocket::ControlSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlSocket::~ControlSocket() = default;
const std::string& ControlSocket::path() const { return impl_->path; }

std::expected<std::unique_ptr<ControlSocket>, std::string> ControlSocket::listen(
    const std::string& path, std::shared_ptr<PlatformControl> control) {
  const std::filesystem::path p(path);
  if (!p.is_absolute() || !p.has_filename())
    return std::unexpected(fmt::format("{} is not an absolute path of a file", path));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return std::unexpected(fmt::format("the path {} is longer than {} bytes", path, sizeof address.sun_path - 1));
  std::memcpy(address.sun_path, path.data(), path.size());
  if (auto ok = check_folder(p.parent_path()); !ok) return std::unexpected(ok.error());

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(fmt::format("{} exists and is not a socket", path));
    if (someone_listens(address)) return std::unexpected(fmt::format("another program listens at {}", path));
    ::unlink(path.c_str());
  }

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->control = std::move(control);
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return std::unexpected(system_error("cannot make a socket", errno));
  if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(system_error(fmt::format("cannot listen at {}", path), errno));
  // Inside a folder only the user can enter, the socket is reachable by nobody else before this.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(system_error(fmt::format("cannot restrict {}", path), error));
  }
  impl->inode = st.st_ino;
  int wake[2];
  if (::listen(impl->listen_fd, 8) != 0 || ::pipe2(wake, O_CLOEXEC) != 0)
    return std::unexpected(system_error(fmt::format("cannot listen at {}", path), errno));
  impl->wake_read = wake[0];
  impl->wake_write = wake[1];
  auto* raw = impl.get();
  impl->acceptor = base::spawn_named("platform-control", 0, [raw] { raw->accept_loop(); });
  if (!impl->acceptor) return std::unexpected(system_error("cannot start the control thread", errno));
  return std::unique_ptr<ControlSocket>(new ControlSocket(std::move(impl)));
}

std::expected<std::unique_ptr<ControlSocket>, std::string> start_control_socket_from_environment(
    std::shared_ptr<PlatformControl> control) {
  const char* value = std::getenv(std::string(kControlVariable).c_str());
  if (!value || *value == '\0') return std::unique_ptr<ControlSocket>();
  return ControlSocket::listen(value, std::move(control));
}

}  // namespace pordavix::platform::control
