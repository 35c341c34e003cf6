/*
 * Emulates Winsock RFCOMM server sockets on Unix socket pairs and eventfds, and gives a driver the
 * phone's side of each connection. One shared RfcommEmulation holds the handle table, channel
 * bindings, registered services, start-up count and fault rules under its mutex, and each
 * SocketObj has its own mutex, taken after the emulation's and never around it. Each call first
 * consults the fault rules, then looks the handle up under the emulation lock, then works on the
 * socket under the socket's lock, and it blocks only with no lock held, counted in `waiting`.
 * RfcommDriver::connect queues one end of a socket pair on a listening socket and wakes it; accept
 * turns that end into a connected socket, and RfcommPhone reads and writes the other end.
 */
#include "platform/rfcomm/rfcomm_emulation.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "platform/common/installed.hpp"

namespace pordavix::platform::winsock {
namespace {

// The address the emulated radio reports for itself.
constexpr std::uint64_t LOCAL_RADIO_ADDRESS = 0x001A7DDA7113ull;
// bind accepts explicit channels 1 to MAX_CHANNEL, and BT_PORT_ANY searches the same range.
constexpr std::uint32_t MAX_CHANNEL = 30;

// Per thread, as WSAGetLastError is; set by fail and fail_socket, and read by wsa_get_last_error
// and get_last_error.
thread_local int last_error = 0;

// Lets int-returning calls record the error for this thread and return SOCKET_ERROR in one
// statement.
int fail(int error) {
  last_error = error;
  return SOCKET_ERROR;
}

// The same for calls that return a socket handle.
Socket fail_socket(int error) {
  last_error = error;
  return INVALID_SOCKET;
}

// Adds one to the eventfd counter so that poll sees it readable; the write's result is not
// checked.
void write_event(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Reading an eventfd returns its counter and sets it to zero, so it stops being readable; the
// eventfd is non-blocking, so an empty counter makes the read fail instead of blocking.
void reset_event(int fd) {
  std::uint64_t v = 0;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

// One socket. The descriptors live as long as the object: a thread still inside a call keeps it
// alive, so closing never pulls a descriptor from under it (closesocket shuts it down instead).
struct SocketObj {
  // Fresh after socket, Bound after bind, Listening after listen; only sockets made by accept are
  // Connected.
  enum class State { Fresh, Bound, Listening, Connected };

  std::mutex mutex;
  // Read without the socket mutex by recv and send after they wake, so they can tell a closesocket
  // from a hang-up by the phone.
  std::atomic<bool> closed{false};
  State state = State::Fresh;
  bool authenticate = false;
  bool encrypt = false;
  // 0 means not bound; closesocket consults `bound` only for a nonzero channel.
  std::uint32_t channel = 0;
  base::UniqueFd fd;       // connected: the PC's end of the socket pair
  base::UniqueFd wake_fd;  // listening: readable while connections wait, and once closed
  struct Pending {
    base::UniqueFd fd;         // the PC's end of the waiting connection
    std::uint64_t phone = 0;   // the phone's Bluetooth address
  };
  std::deque<Pending> pending;
  // Set by listen to a value from 1 to 200; connect refuses a phone once this many connections
  // wait.
  int backlog = 0;

  // Shuts the socket down so that every thread waiting in it returns; waiting connections are
  // hung up on.
  void shut() {
    // Set before the lock is taken, so a recv or send woken by the shutdown below already sees it
    // and reports WSAEINTR.
    closed.store(true);
    std::lock_guard lock(mutex);
    // shutdown instead of close: the descriptor number stays valid for threads still using it, and
    // their blocked recv or send returns.
    if (fd) ::shutdown(fd.get(), SHUT_RDWR);
    // Destroying the queued descriptors closes the PC's ends, so those phones read end of file.
    pending.clear();
    // Wakes accept and select, which poll this eventfd; nothing resets it afterwards, so it stays
    // readable and accept then sees `closed`.
    if (wake_fd) write_event(wake_fd.get());
  }
};

}  // namespace

// The state of one emulated radio, shared by every call; `mutex` guards every field except
// `faults`.
class RfcommEmulation {
 public:
  mutable std::mutex mutex;
  // Notified when the waiting counts, the registered services or the socket table change; the
  // driver's wait methods sleep on it.
  mutable std::condition_variable changed;
  bool radio = true;
  int startups = 0;
  // Only ever incremented, so a closed handle is not handed out again and a later call with it
  // fails with WSAENOTSOCK.
  Socket next_handle = 0x100;
  // The handle table owns the sockets, while `bound` only observes them: a channel stays taken
  // only while its socket object is alive.
  std::map<Socket, std::shared_ptr<SocketObj>> sockets;
  std::map<std::uint32_t, std::weak_ptr<SocketObj>> bound;
  std::vector<RegisteredService> services;
  emulation::FaultRules faults;  // taken after no other lock
  // Counts of successful closesocket calls and of calls with an unknown handle, read back by the
  // driver.
  std::size_t closes = 0;
  std::size_t bad_closes = 0;
  std::map<std::string, int> waiting;  // threads blocked inside select, accept, recv or send

  // The open socket, or the error for the call: not initialised, or not a socket.
  std::expected<std::shared_ptr<SocketObj>, int> find(Socket s) {
    if (startups == 0) return std::unexpected(WSANOTINITIALISED);
    auto it = sockets.find(s);
    if (it == sockets.end()) return std::unexpected(WSAENOTSOCK);
    return it->second;
  }

  // The caller must hold `mutex`; handles are assigned in increasing order.
  Socket add(std::shared_ptr<SocketObj> obj) {
    const Socket h = next_handle++;
    sockets.emplace(h, std::move(obj));
    return h;
  }
};

namespace {

using InstalledRfcomm = platform::emulation::Installed<RfcommEmulation>;

// Each call holds its own shared_ptr, so the emulation it started with stays alive until it
// returns, even if another one is installed meanwhile.
std::shared_ptr<RfcommEmulation> emulation() { return InstalledRfcomm::current(); }

// The Winsock error a named call is to fail with now, if any (after its delays and gates,
// which are waited out before the call takes the emulation's lock).
std::optional<int> take_fault(RfcommEmulation& e, std::string_view call) {
  // Consulted before the emulation's lock is taken, so a delayed call does not hold up other
  // threads.
  auto v = e.faults.enter("Winsock", call);
  if (!v.failed()) return std::nullopt;
  return win32_code_of(v.error.hresult);
}

// A call's common beginning: the injected fault, then the socket.
std::expected<std::shared_ptr<SocketObj>, int> enter(RfcommEmulation& e, std::string_view call, Socket s) {
  // The emulation lock is released when this returns; the returned shared_ptr keeps the socket
  // object alive for the rest of the call.
  if (auto f = take_fault(e, call)) return std::unexpected(*f);
  std::lock_guard lock(e.mutex);
  return e.find(s);
}

// Counts a thread as waiting inside a call for as long as it lives.
class Waiting {
 public:
  // Must be constructed and destroyed with no emulation lock held, since change takes that lock.
  Waiting(RfcommEmulation& e, std::string call) : e_(e), call_(std::move(call)) { change(+1); }
  ~Waiting() { change(-1); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  void change(int d) {
    {
      std::lock_guard lock(e_.mutex);
      // operator[] starts a call name that has not been seen at 0.
      e_.waiting[call_] += d;
    }
    // Lets RfcommDriver::wait_waiting see that a thread has reached or left its blocking point.
    e_.changed.notify_all();
  }
  RfcommEmulation& e_;
  std::string call_;
};

// Reset or broken pipe gives WSAECONNRESET, lack of buffer space gives WSAENOBUFS, and any other
// errno gives WSAECONNABORTED.
int map_errno(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    default:
      return WSAECONNABORTED;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The calls

int wsa_startup(std::uint16_t version_requested, WsaData* data) {
  auto e = emulation();
  if (auto f = take_fault(*e, "WSAStartup")) return *f;
  std::lock_guard lock(e->mutex);
  // The low byte holds the major version: 0x0202 passes, while 0x0101 gives WSAVERNOTSUPPORTED,
  // returned directly and not through last_error, as WSAStartup does.
  if ((version_requested & 0xFF) < 2) return WSAVERNOTSUPPORTED;
  if (data == nullptr) return WSAEFAULT;
  data->version = MAKEWORD_2_2;
  data->high_version = MAKEWORD_2_2;
  // Calls nest; each successful wsa_cleanup undoes one.
  ++e->startups;
  return 0;
}

int wsa_cleanup() {
  auto e = emulation();
  std::vector<std::shared_ptr<SocketObj>> orphans;
  {
    std::lock_guard lock(e->mutex);
    if (e->startups == 0) return fail(WSANOTINITIALISED);
    // The last clean-up closes whatever the process left open.
    if (--e->startups == 0) {
      // Sockets are collected under the lock and shut after it is released, keeping the order in
      // which locks are taken; their handles are gone at once.
      for (auto& [h, obj] : e->sockets) orphans.push_back(obj);
      e->sockets.clear();
      e->bound.clear();
    }
  }
  for (auto& obj : orphans) obj->shut();
  e->changed.notify_all();
  return 0;
}

Socket socket(int af, int type, int protocol) {
  auto e = emulation();
  if (auto f = take_fault(*e, "socket")) return fail_socket(*f);
  std::lock_guard lock(e->mutex);
  if (e->startups == 0) return fail_socket(WSANOTINITIALISED);
  // A missing radio fails with the same error as a wrong address family.
  if (af != AF_BTH || !e->radio) return fail_socket(WSAEAFNOSUPPORT);
  if (type != SOCK_STREAM) return fail_socket(WSAESOCKTNOSUPPORT);
  if (protocol != BTHPROTO_RFCOMM) return fail_socket(WSAEPROTONOSUPPORT);
  return e->add(std::make_shared<SocketObj>());
}

int setsockopt(Socket s, int level, int optname, const void* optval, int optlen) {
  auto e = emulation();
  auto obj = enter(*e, "setsockopt", s);
  if (!obj) return fail(obj.error());
  if (level != SOL_RFCOMM) return fail(WSAENOPROTOOPT);
  // Both options take a four-byte value, and any nonzero value turns them on.
  if (optval == nullptr || optlen != 4) return fail(WSAEFAULT);
  std::uint32_t value = 0;
  std::memcpy(&value, optval, 4);
  std::lock_guard lock((*obj)->mutex);
  if (optname == SO_BTH_AUTHENTICATE) {
    (*obj)->authenticate = value != 0;
  } else if (optname == SO_BTH_ENCRYPT) {
    (*obj)->encrypt = value != 0;
  } else {
    return fail(WSAENOPROTOOPT);
  }
  return 0;
}

int bind(Socket s, const SockaddrBth* name, int namelen) {
  auto e = emulation();
  if (auto f = take_fault(*e, "bind")) return fail(*f);
  // The emulation lock is held to the end, so checking a channel and recording it in `bound`
  // cannot interleave with another bind.
  std::lock_guard lock(e->mutex);
  auto obj = e->find(s);
  if (!obj) return fail(obj.error());
  if (name == nullptr || namelen != SOCKADDR_BTH_SIZE) return fail(WSAEFAULT);
  if (name->address_family != AF_BTH) return fail(WSAEAFNOSUPPORT);
  // Address 0 binds to the local radio; any other address must be that radio's own.
  if (name->bt_addr != 0 && name->bt_addr != LOCAL_RADIO_ADDRESS) return fail(WSAEADDRNOTAVAIL);
  std::lock_guard obj_lock((*obj)->mutex);
  if ((*obj)->state != SocketObj::State::Fresh) return fail(WSAEINVAL);
  // An entry whose socket has gone away counts as free.
  auto in_use = [&](std::uint32_t ch) {
    auto it = e->bound.find(ch);
    return it != e->bound.end() && !it->second.expired();
  };
  std::uint32_t channel = 0;
  if (name->port == BT_PORT_ANY) {
    // The lowest free channel wins: with 1 and 2 taken the socket gets 3, and with all 30 taken
    // bind fails with WSAEADDRINUSE.
    for (std::uint32_t ch = 1; ch <= MAX_CHANNEL && channel == 0; ++ch) {
      if (!in_use(ch)) channel = ch;
    }
    if (channel == 0) return fail(WSAEADDRINUSE);
  } else {
    if (name->port == 0 || name->port > MAX_CHANNEL) return fail(WSAEINVAL);
    if (in_use(name->port)) return fail(WSAEADDRINUSE);
    channel = name->port;
  }
  (*obj)->channel = channel;
  (*obj)->state = SocketObj::State::Bound;
  // Replaces any expired entry for the channel.
  e->bound[channel] = *obj;
  return 0;
}

int getsockname(Socket s, SockaddrBth* name, int* namelen) {
  auto e = emulation();
  auto obj = enter(*e, "getsockname", s);
  if (!obj) return fail(obj.error());
  // `namelen` is in and out: the buffer size on entry, the size written on return.
  if (name == nullptr || namelen == nullptr || *namelen < SOCKADDR_BTH_SIZE) return fail(WSAEFAULT);
  std::lock_guard lock((*obj)->mutex);
  // A socket made by accept is Connected and reports the listening socket's channel.
  if ((*obj)->state == SocketObj::State::Fresh) return fail(WSAEINVAL);
  *name = SockaddrBth{};
  name->address_family = AF_BTH;
  name->bt_addr = LOCAL_RADIO_ADDRESS;
  name->port = (*obj)->channel;
  *namelen = SOCKADDR_BTH_SIZE;
  return 0;
}

int listen(Socket s, int backlog) {
  auto e = emulation();
  auto obj = enter(*e, "listen", s);
  if (!obj) return fail(obj.error());
  std::lock_guard lock((*obj)->mutex);
  auto& o = **obj;
  // Only Bound or Listening sockets may listen; listening again keeps the eventfd and only changes
  // the backlog.
  if (o.state == SocketObj::State::Fresh || o.state == SocketObj::State::Connected) return fail(WSAEINVAL);
  if (!o.wake_fd) {
    // Non-blocking, so reset_event in accept cannot block on an empty counter.
    o.wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!o.wake_fd) return fail(WSAEMFILE);
  }
  // For example, 0 becomes 1 and 1000 becomes 200.
  o.backlog = std::clamp(backlog, 1, 200);
  o.state = SocketObj::State::Listening;
  return 0;
}

// Only the read set is watched; the write and exception sets are returned empty, and nfds is
// ignored.
int select(int /*nfds*/, FdSet* readfds, FdSet* writefds, FdSet* exceptfds, const Timeval* timeout) {
  auto e = emulation();
  std::vector<std::pair<Socket, std::shared_ptr<SocketObj>>> watched;
  if (auto f = take_fault(*e, "select")) return fail(*f);
  {
    std::lock_guard lock(e->mutex);
    if (e->startups == 0) return fail(WSANOTINITIALISED);
    const std::uint32_t n = readfds ? readfds->fd_count : 0;
    // At least one of the sets must be non-empty.
    if (n == 0 && (writefds == nullptr || writefds->fd_count == 0) &&
        (exceptfds == nullptr || exceptfds->fd_count == 0)) {
      return fail(WSAEINVAL);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      // A single unknown handle fails the whole call.
      auto obj = e->find(readfds->fd_array[i]);
      if (!obj) return fail(obj.error());
      watched.emplace_back(readfds->fd_array[i], *obj);
    }
  }
  std::vector<pollfd> fds;
  for (auto& [h, obj] : watched) {
    std::lock_guard lock(obj->mutex);
    // A listening socket waits on its eventfd and a connected one on its data descriptor; any
    // other state fails with WSAEINVAL.
    if (obj->state == SocketObj::State::Listening) {
      fds.push_back({obj->wake_fd.get(), POLLIN, 0});
    } else if (obj->state == SocketObj::State::Connected) {
      fds.push_back({obj->fd.get(), POLLIN, 0});
    } else {
      return fail(WSAEINVAL);
    }
  }
  if (writefds) writefds->fd_count = 0;
  if (exceptfds) exceptfds->fd_count = 0;
  const bool has_deadline = timeout != nullptr;
  auto deadline = std::chrono::steady_clock::now();
  // The deadline is computed once, so a retry after EINTR waits only for what is left: tv_sec 1
  // with tv_usec 500000 gives 1.5 s in all; a null timeout means poll waits with -1, without
  // limit.
  if (has_deadline) deadline += std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  int r = 0;
  Waiting waiting(*e, "select");
  for (;;) {
    int wait_ms = -1;
    if (has_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A deadline that has passed gives 0, which makes poll only check.
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    r = ::poll(fds.data(), fds.size(), wait_ms);
    if (r >= 0 || errno != EINTR) break;
  }
  // Any poll failure other than EINTR is reported as WSAENETDOWN.
  if (r < 0) return fail(WSAENETDOWN);
  if (readfds) {
    FdSet ready;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any revents, including POLLHUP or POLLERR, counts as ready, so a shut-down or hung-up
      // socket shows up and the next recv or accept returns its error.
      if (fds[i].revents != 0) fd_add(watched[i].first, ready);
    }
    *readfds = ready;
    return static_cast<int>(ready.fd_count);
  }
  // Without a read set there is nothing to report, and the call returns 0 after poll returns.
  return 0;
}

Socket accept(Socket s, SockaddrBth* addr, int* addrlen) {
  auto e = emulation();
  auto obj = enter(*e, "accept", s);
  if (!obj) return fail_socket(obj.error());
  auto& o = **obj;
  base::UniqueFd fd;
  std::uint64_t phone = 0;
  for (;;) {
    int wake = -1;
    {
      // State, `closed` and the queue are checked under the socket lock on each pass, since
      // closesocket or connect may have run while this thread was in poll.
      std::lock_guard lock(o.mutex);
      if (o.state != SocketObj::State::Listening) return fail_socket(WSAEINVAL);
      if (o.closed.load()) return fail_socket(WSAEINTR);
      if (!o.pending.empty()) {
        fd = std::move(o.pending.front().fd);
        phone = o.pending.front().phone;
        o.pending.pop_front();
        // The eventfd is reset only when the queue empties: with two connections waiting, the
        // first accept leaves it readable for the second, which resets it.
        if (o.pending.empty()) reset_event(o.wake_fd.get());
        break;
      }
      // The descriptor number can be used after the lock is released, because the object and its
      // descriptors outlive this call.
      wake = o.wake_fd.get();
    }
    pollfd p{wake, POLLIN, 0};
    // Counts the thread as waiting only while it is in poll; it stops counting before the next
    // pass checks the queue again.
    Waiting waiting(*e, "accept");
    (void)::poll(&p, 1, -1);
  }
  if (addr != nullptr && addrlen != nullptr) {
    if (*addrlen < SOCKADDR_BTH_SIZE) return fail_socket(WSAEFAULT);  // the connection is hung up on
    *addr = SockaddrBth{};
    addr->bt_addr = phone;
    addr->port = o.channel;
    *addrlen = SOCKADDR_BTH_SIZE;
  }
  // The new socket carries the listener's channel but gets no `bound` entry, so closing it leaves
  // the listener's channel taken.
  auto client = std::make_shared<SocketObj>();
  client->state = SocketObj::State::Connected;
  client->fd = std::move(fd);
  client->channel = o.channel;
  std::lock_guard lock(e->mutex);
  if (e->startups == 0) return fail_socket(WSANOTINITIALISED);  // cleaned up meanwhile: client dropped
  return e->add(std::move(client));
}

int recv(Socket s, char* buf, int len, int /*flags*/) {
  auto e = emulation();
  auto obj = enter(*e, "recv", s);
  if (!obj) return fail(obj.error());
  auto& o = **obj;
  if (o.state != SocketObj::State::Connected) return fail(WSAENOTCONN);
  if (buf == nullptr || len < 0) return fail(WSAEFAULT);
  // What has arrived is taken at once; the thread counts as waiting only while it blocks.
  ssize_t n = 0;
  do {
    // MSG_DONTWAIT returns data that has already arrived without counting the thread as waiting;
    // EINTR is retried unless the socket was closed.
    n = ::recv(o.fd.get(), buf, static_cast<std::size_t>(len), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR && !o.closed.load());
  // Only a would-block result leads to the blocking receive.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !o.closed.load()) {
    Waiting waiting(*e, "recv");
    do {
      n = ::recv(o.fd.get(), buf, static_cast<std::size_t>(len), 0);
    } while (n < 0 && errno == EINTR && !o.closed.load());
  }
  // A closesocket from another thread interrupts the call.
  if (o.closed.load()) return fail(WSAEINTR);
  // A return of 0, when the phone has closed its end, is passed on as the graceful close.
  if (n < 0) return fail(map_errno(errno));
  return static_cast<int>(n);
}

int send(Socket s, const char* buf, int len, int /*flags*/) {
  auto e = emulation();
  auto obj = enter(*e, "send", s);
  if (!obj) return fail(obj.error());
  auto& o = **obj;
  if (o.state != SocketObj::State::Connected) return fail(WSAENOTCONN);
  if (buf == nullptr || len < 0) return fail(WSAEFAULT);
  // What fits is sent at once (perhaps only part, as Winsock may); the thread counts as waiting
  // only while it blocks because the phone does not read.
  ssize_t n = 0;
  do {
    // MSG_NOSIGNAL turns a write to a closed phone end into EPIPE, reported as WSAECONNRESET,
    // instead of a SIGPIPE.
    n = ::send(o.fd.get(), buf, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR && !o.closed.load());
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !o.closed.load()) {
    Waiting waiting(*e, "send");
    do {
      n = ::send(o.fd.get(), buf, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR && !o.closed.load());
  }
  if (o.closed.load()) return fail(WSAEINTR);
  if (n < 0) return fail(map_errno(errno));
  return static_cast<int>(n);
}

int closesocket(Socket s) {
  auto e = emulation();
  std::shared_ptr<SocketObj> obj;
  if (auto f = take_fault(*e, "closesocket")) return fail(*f);
  {
    std::lock_guard lock(e->mutex);
    // Removing the handle first makes any later call with it fail with WSAENOTSOCK, while threads
    // already inside a call keep the object.
    auto found = e->find(s);
    if (!found) {
      // Includes second closes of the same handle and closes before WSAStartup.
      ++e->bad_closes;
      return fail(found.error());
    }
    obj = *found;
    e->sockets.erase(s);
    if (obj->channel != 0) {
      auto it = e->bound.find(obj->channel);
      // The entry is erased only if it still refers to this object, so closing an accepted socket
      // that carries the same channel leaves it in place.
      if (it != e->bound.end() && it->second.lock() == obj) e->bound.erase(it);
    }
    ++e->closes;
  }
  // Runs after the emulation lock is released, keeping the lock order; blocked threads in accept,
  // select, recv or send on this socket return.
  obj->shut();
  e->changed.notify_all();
  return 0;
}

// Both getters read the calling thread's last_error.
int wsa_get_last_error() { return last_error; }
std::uint32_t get_last_error() { return static_cast<std::uint32_t>(last_error); }
void wsa_set_last_error(int error) { last_error = error; }

int wsa_set_service_w(const WsaQuerySetW* query, WsaESetServiceOp op, std::uint32_t /*control_flags*/) {
  auto e = emulation();
  if (auto f = take_fault(*e, "WSASetServiceW")) return fail(*f);
  {
    std::lock_guard lock(e->mutex);
    if (e->startups == 0) return fail(WSANOTINITIALISED);
    if (query == nullptr || query->dwSize != WSAQUERYSETW_SIZE) return fail(WSAEFAULT);
    // Registration needs exactly one CSADDR_INFO whose local address has the Bluetooth sockaddr
    // size.
    if (query->lpServiceClassId == nullptr || query->dwNameSpace != NS_BTH || query->dwNumberOfCsAddrs != 1 ||
        query->lpcsaBuffer == nullptr || query->lpcsaBuffer->LocalAddr.lpSockaddr == nullptr ||
        query->lpcsaBuffer->LocalAddr.iSockaddrLength != SOCKADDR_BTH_SIZE) {
      return fail(WSAEINVAL);
    }
    const auto& cs = *query->lpcsaBuffer;
    // The channel is used only to match a record for deletion.
    const std::uint32_t channel = cs.LocalAddr.lpSockaddr->port;
    if (op == WsaESetServiceOp::RNRSERVICE_REGISTER) {
      if (query->lpszServiceInstanceName == nullptr) return fail(WSAEINVAL);
      RegisteredService r;
      r.name = base::utf16_to_utf8(std::u16string_view(query->lpszServiceInstanceName));
      r.service_class_id = *query->lpServiceClassId;
      r.name_space = query->dwNameSpace;
      r.query_set_size = query->dwSize;
      r.cs_addr_count = query->dwNumberOfCsAddrs;
      r.local_addr = *cs.LocalAddr.lpSockaddr;
      r.local_addr_length = cs.LocalAddr.iSockaddrLength;
      if (cs.RemoteAddr.lpSockaddr != nullptr) r.remote_addr = *cs.RemoteAddr.lpSockaddr;
      r.remote_addr_length = cs.RemoteAddr.iSockaddrLength;
      r.socket_type = cs.iSocketType;
      r.protocol = cs.iProtocol;
      // Records whether every other member of the query set was left empty, for the driver to
      // inspect.
      r.other_members_empty = query->lpVersion == nullptr && query->lpszComment == nullptr &&
                              query->lpNSProviderId == nullptr && query->lpszContext == nullptr &&
                              query->dwNumberOfProtocols == 0 && query->lpafpProtocols == nullptr &&
                              query->lpszQueryString == nullptr && query->dwOutputFlags == 0 &&
                              query->lpBlob == nullptr;
      // Duplicates are kept; connect uses the most recent record with a matching class.
      e->services.push_back(std::move(r));
    } else {
      // Deletion removes the first record with the same class and channel.
      auto it = std::find_if(e->services.begin(), e->services.end(), [&](const RegisteredService& r) {
        return r.service_class_id == *query->lpServiceClassId && r.local_addr.port == channel;
      });
      if (it == e->services.end()) return fail(WSASERVICE_NOT_FOUND);
      e->services.erase(it);
    }
  }
  // Lets wait_service_count check again.
  e->changed.notify_all();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The phone's end

void RfcommPhone::close() { fd_.reset(); }

// Loops over partial sends; false on an error or a send of 0 bytes, with EINTR retried.
bool RfcommPhone::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One poll and at most one recv, appended to buffer_; true when data arrived or EINTR interrupted,
// false on timeout, end of file or error, and eof_ stays set once reached.
bool RfcommPhone::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || !fd_) return false;
  // A deadline that has just passed still looks once at what has arrived.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // duration_cast truncates toward zero, so being 0.4 ms late gives 0 and still polls, while 1 ms
  // late gives -1 and returns.
  if (left.count() < 0) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(left.count()));
  // A timeout or poll error returns false; EINTR returns true so the caller tries again.
  if (r <= 0) return r < 0 && errno == EINTR;
  char buf[65536];
  const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return true;
  // 0 from recv, when the peer has closed or shut down, or any error other than EINTR ends the
  // stream for good.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// The line is returned without its '\n' and later bytes stay buffered; on timeout or end of file
// any partial line stays in buffer_ and nothing is returned.
std::optional<std::string> RfcommPhone::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Discards incoming data until end of file; true once it arrives, false if the deadline comes
// first.
bool RfcommPhone::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    buffer_.clear();
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Driver

RfcommDriver RfcommDriver::install_fresh() {
  // Later calls through emulation() use this new emulation; calls already running keep the one
  // they started with.
  auto e = std::make_shared<RfcommEmulation>();
  InstalledRfcomm::install(e);
  return RfcommDriver(std::move(e));
}

RfcommDriver RfcommDriver::current() { return RfcommDriver(emulation()); }

// The driver's fault rules are the emulation's own; the handle shares the emulation's lifetime.
RfcommDriver::RfcommDriver(std::shared_ptr<RfcommEmulation> e)
    : FaultDriver(std::shared_ptr<emulation::FaultRules>(e, &e->faults)), emulation_(std::move(e)) {}

// Affects only later socket calls; sockets already open keep working.
void RfcommDriver::set_radio_present(bool present) {
  std::lock_guard lock(emulation_->mutex);
  emulation_->radio = present;
}

// Adds a Fail rule for a call name as the calls above pass it to take_fault, such as "recv" or
// "WSAStartup".
void RfcommDriver::fail_call(const std::string& call, int error, std::optional<int> times, int skip) {
  rules().add({.call = call,
               .kind = emulation::FaultRule::Kind::Fail,
               .error = win32_error(error),
               .remaining = times,
               .skip = skip});
}

int RfcommDriver::startup_count() const {
  std::lock_guard lock(emulation_->mutex);
  return emulation_->startups;
}

// Counts every open handle, accepted sockets included.
std::size_t RfcommDriver::open_socket_count() const {
  std::lock_guard lock(emulation_->mutex);
  return emulation_->sockets.size();
}

std::size_t RfcommDriver::close_count() const {
  std::lock_guard lock(emulation_->mutex);
  return emulation_->closes;
}

std::size_t RfcommDriver::bad_close_count() const {
  std::lock_guard lock(emulation_->mutex);
  return emulation_->bad_closes;
}

// Gives authenticate first and encrypt second, or nothing for an unknown handle.
std::optional<std::pair<bool, bool>> RfcommDriver::socket_security(Socket s) const {
  std::shared_ptr<SocketObj> obj;
  {
    std::lock_guard lock(emulation_->mutex);
    auto it = emulation_->sockets.find(s);
    if (it == emulation_->sockets.end()) return std::nullopt;
    obj = it->second;
  }
  std::lock_guard lock(obj->mutex);
  return std::pair{obj->authenticate, obj->encrypt};
}

std::vector<RegisteredService> RfcommDriver::services() const {
  std::lock_guard lock(emulation_->mutex);
  return emulation_->services;
}

bool RfcommDriver::wait_service_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(emulation_->mutex);
  // True only if the count is exactly `count` within the timeout.
  return emulation_->changed.wait_for(lock, timeout, [&] { return emulation_->services.size() == count; });
}

bool RfcommDriver::wait_waiting(const std::string& call, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(emulation_->mutex);
  // True once at least `count` threads are blocked in that call; operator[] starts an unseen name
  // at 0.
  return emulation_->changed.wait_for(lock, timeout, [&] { return emulation_->waiting[call] >= count; });
}

std::expected<RfcommPhone, int> RfcommDriver::connect(const Guid& service_class_id, bool paired,
                                                      std::uint64_t phone_address) {
  std::shared_ptr<SocketObj> listener;
  {
    std::lock_guard lock(emulation_->mutex);
    // The most recently registered service of the class wins.
    auto it = std::find_if(emulation_->services.rbegin(), emulation_->services.rend(),
                           [&](const RegisteredService& r) { return r.service_class_id == service_class_id; });
    if (it == emulation_->services.rend()) return std::unexpected(WSASERVICE_NOT_FOUND);
    auto b = emulation_->bound.find(it->local_addr.port);
    // lock gives null when the socket bound to that channel has gone away.
    if (b != emulation_->bound.end()) listener = b->second.lock();
  }
  if (!listener) return std::unexpected(WSAECONNREFUSED);
  // Checking and queuing happen under the same lock as shut's clearing of the queue, so a
  // connection is either refused here or hung up on by shut.
  std::lock_guard lock(listener->mutex);
  if (listener->closed.load() || listener->state != SocketObj::State::Listening) return std::unexpected(WSAECONNREFUSED);
  // A socket with authentication required accepts only paired phones.
  if (listener->authenticate && !paired) return std::unexpected(WSAECONNREFUSED);
  if (static_cast<int>(listener->pending.size()) >= listener->backlog) return std::unexpected(WSAECONNREFUSED);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(WSAENOBUFS);
  // pair[0] waits in the queue as the PC's end, and pair[1] goes to the phone.
  listener->pending.push_back({base::UniqueFd(pair[0]), phone_address});
  // Wakes accept or select polling the listener's eventfd.
  write_event(listener->wake_fd.get());
  return RfcommPhone(pair[1]);
}

}  // namespace pordavix::platform::winsock
