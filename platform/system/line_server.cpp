/*
 * Runs a Unix-domain stream server that answers text lines. listen checks the path and its folder,
 * removes a socket file nobody answers on, binds, sets mode 0600, records the file's inode and
 * listens. serve makes a wake pipe and starts the accepting thread, which admits peers of the same
 * effective user (or root, when allowed) and gives each one a thread running Impl::serve. The wake
 * pipe is the shared stop signal: stop writes one byte, which makes every poll on its read end
 * return, then joins all threads and removes the socket file only if its inode still matches.
 */
#include "platform/system/line_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "base/io_error.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "platform/system/private_folder.hpp"

namespace pordavix::platform {
namespace {

std::string system_error(const std::string& what, int error) {
  return fmt::format("{}: {}", what, base::errno_text(error));
}

// Loops until every byte is sent, retrying on EINTR and giving up quietly on any other error or a
// zero-byte send; MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A successful connect means a live listener owns the file; a file left by an ended program
// refuses the connection, so listen may unlink it.
bool someone_listens(const sockaddr_un& address) {
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

struct LineServer::Impl {
  std::string path;
  Options options;
  Handler handler;
  base::UniqueFd listen_fd;
  base::UniqueFd wake_read, wake_write;
  // Compared in stop so that a socket file since replaced by another program is left alone.
  ino_t inode = 0;
  std::optional<base::NamedThread> acceptor;

  struct Connection {
    base::UniqueFd fd;
    // Set by the connection's thread as its last step; admit reads it to join and reuse the slot.
    std::atomic<bool> finished{false};
    std::optional<base::NamedThread> thread;
  };
  std::mutex mutex;  // guards connections
  // A list, so the reference each connection thread captures stays valid while other slots are
  // added or erased.
  std::list<Connection> connections;

  void stop() {
    // The byte is never read, so the pipe stays readable and every later poll on it returns at
    // once too.
    if (wake_write) (void)!::write(wake_write.get(), "x", 1);
    if (acceptor) {
      acceptor->join();
      acceptor.reset();
    }
    {
      std::lock_guard lock(mutex);
      // Shutdown makes a waiting recv see end of stream; a thread inside the handler returns only
      // after the handler does.
      for (auto& c : connections) ::shutdown(c.fd.get(), SHUT_RDWR);
    }
    // Joined without the mutex: the acceptor is already joined, so nothing adds slots now, and
    // connection threads never take it.
    for (auto& c : connections)
      if (c.thread) c.thread->join();
    connections.clear();
    if (listen_fd) {
      // The socket file goes only while it is still the one made here.
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) ::unlink(path.c_str());
      listen_fd.reset();
    }
    wake_read.reset();
    wake_write.reset();
  }

  void refuse(int fd, Refusal why) const {
    if (!options.refusal_line) return;
    if (auto line = options.refusal_line(why)) write_all(fd, *line + "\n");
  }

  bool admitted(int fd) const {
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the credentials the peer had when it connected; unreadable credentials
    // refuse the peer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::geteuid() || (options.admit_superuser && peer.uid == 0);
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe wins even when a connection is also waiting.
      if (fds[1].revents) return;
      base::UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        // Out of descriptors or memory: wait a little instead of spinning on the ready listener.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) ::poll(nullptr, 0, 100);
        continue;
      }
      admit(std::move(fd));
    }
  }

  void admit(base::UniqueFd fd) {
    // The refused socket is closed when fd goes out of scope, after any refusal line.
    if (!admitted(fd.get())) return refuse(fd.get(), Refusal::ForeignPeer);
    std::lock_guard lock(mutex);
    // Connections that have ended make room first.
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->finished.load()) {
        ++it;
        continue;
      }
      // The thread has set finished, so this join returns at once.
      it->thread->join();
      it = connections.erase(it);
    }
    // With max_connections 8 and eight live slots, a ninth peer gets the TooManyConnections line
    // and is closed.
    if (connections.size() >= options.max_connections) return refuse(fd.get(), Refusal::TooManyConnections);
    auto& c = connections.emplace_back();
    c.fd = std::move(fd);
    // Capturing this and c holds because stop joins every connection thread before Impl is
    // destroyed.
    c.thread = base::spawn_named(options.connection_thread_name, 0, [this, &c] {
      serve(c.fd.get());
      // The peer sees the end at once; the descriptor is closed when the slot is reused.
      ::shutdown(c.fd.get(), SHUT_RDWR);
      c.finished = true;
    });
    // When no thread could be started, the slot goes and the socket closes without a word.
    if (!c.thread) connections.pop_back();
  }

  // Reads lines and answers each; ends at the peer's end of stream, when the handler says so, on
  // a line over the limit, after the idle limit, or when the server stops.
  void serve(int fd) {
    std::string buffer;
    std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
    char chunk[65536];
    // The timeout restarts at each poll, so the limit applies to each silence, not to the
    // connection's life.
    const int wait_ms = options.idle_limit ? static_cast<int>(options.idle_limit->count()) : -1;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      // Zero means the idle limit passed; a ready wake pipe means the server stops.
      if (ready <= 0 || fds[1].revents) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      // Searching from scanned avoids rescanning old bytes: "ab\ncd" yields "ab", keeps "cd" with
      // scanned 2; then "e\n" arrives and the search finds the feed at 3.
      for (auto nl = buffer.find('\n', scanned); nl != std::string::npos; nl = buffer.find('\n', start)) {
        std::string_view line(buffer.data() + start, nl - start);
        // The limit counts a trailing carriage return too.
        if (line.size() > options.max_line_bytes) return refuse(fd, Refusal::LineTooLong);
        start = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Lines of only spaces and tabs get no answer and never reach the handler.
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        const Answer answer = handler(line);
        if (answer.line) write_all(fd, *answer.line + "\n");
        if (!answer.keep_open) return;
      }
      buffer.erase(0, start);
      scanned = buffer.size();
      // A partial line already over the limit is refused before its line feed arrives, which
      // bounds the buffer.
      if (buffer.size() > options.max_line_bytes) return refuse(fd, Refusal::LineTooLong);
    }
  }
};

LineServer::LineServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stopping in the destructor keeps threads from outliving the Impl they point to.
LineServer::~LineServer() { stop(); }
const std::string& LineServer::path() const { return impl_->path; }
int LineServer::listening_fd() const { return impl_->listen_fd.get(); }
void LineServer::stop() { impl_->stop(); }

std::expected<std::unique_ptr<LineServer>, std::string> LineServer::listen(const std::string& path, Options options) {
  const std::filesystem::path p(path);
  if (!p.is_absolute() || !p.has_filename())
    return std::unexpected(fmt::format("{} is not an absolute path of a file", path));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating zero, which address{} supplies, must fit sun_path.
  if (path.size() >= sizeof address.sun_path)
    return std::unexpected(fmt::format("the path {} is longer than {} bytes", path, sizeof address.sun_path - 1));
  std::memcpy(address.sun_path, path.data(), path.size());
  // The folder is checked before anything at the path is looked at or removed.
  if (auto ok = ensure_private_folder(p.parent_path()); !ok) return std::unexpected(ok.error());

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(fmt::format("{} exists and is not a socket", path));
    // The unlink result is ignored; bind below reports any trouble with the path.
    if (someone_listens(address)) return std::unexpected(fmt::format("another program listens at {}", path));
    ::unlink(path.c_str());
  }

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->options = std::move(options);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(system_error("cannot make a socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(system_error(fmt::format("cannot listen at {}", path), errno));
  // Inside a folder only the user can enter, the socket is reachable by nobody else before this.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    // errno is saved because unlink may change it.
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(system_error(fmt::format("cannot restrict {}", path), error));
  }
  impl->inode = st.st_ino;
  // The backlog of 8 bounds connections waiting for accept.
  if (::listen(fd.get(), 8) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(system_error(fmt::format("cannot listen at {}", path), error));
  }
  impl->listen_fd = std::move(fd);
  return std::unique_ptr<LineServer>(new LineServer(std::move(impl)));
}

bool LineServer::serve(Handler handler) {
  auto& impl = *impl_;
  // Refused on a second call and after stop, which resets listen_fd.
  if (impl.acceptor || !impl.listen_fd) return false;
  int wake[2];
  // The pipe is made only here, so a stop before serve has no byte to write.
  if (::pipe2(wake, O_CLOEXEC) != 0) return false;
  impl.wake_read.reset(wake[0]);
  impl.wake_write.reset(wake[1]);
  impl.handler = std::move(handler);
  // A raw pointer is enough because the destructor's stop joins this thread first.
  auto* raw = impl_.get();
  impl.acceptor = base::spawn_named(impl.options.thread_name, 0, [raw] { raw->accept_loop(); });
  return impl.acceptor.has_value();
}

}  // namespace pordavix::platform
