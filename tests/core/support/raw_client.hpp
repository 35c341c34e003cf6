#pragma once
// Connections to the phone port that a WebSocket client would not make: half-sent upgrades,
// hand-made frames, connections that stop at a chosen step. Tests that order every step of their
// connections themselves wait for the server to count each step before the next one comes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/server/agent_shared.hpp"
#include "core/server/limits.hpp"
#include "core/support/slot_progress.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace pordavix::test {

// A client on a plain TCP socket. Its waits for the server are bounded (10 s each way).
struct RawClient {
  int fd = -1;
  explicit RawClient(std::uint16_t port, const std::string& source = "") {
    fd = source.empty() ? connect_loopback(port) : connect_loopback_from(port, source);
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool write(std::string_view bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The first part of an upgrade request, which a half-sent one never completes.
  bool send_half_upgrade() const { return write("GET / HTTP/1.1\r\nHost: "); }
  // Completes a WebSocket upgrade by hand, asking for `target` with `headers` (each line ended by
  // CRLF) added to the request.
  bool upgrade(std::string_view target = "/", std::string_view headers = "") const {
    if (!write("GET " + std::string(target) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
               std::string(headers) + "\r\n"))
      return false;
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) got += c;
    return got.starts_with("HTTP/1.1 101");
  }
  // The header of a masked frame announcing `size` bytes in the shortest form, and its mask (all
  // zero bits, so the payload goes as it is): a final text frame unless told otherwise.
  static std::string frame_header(std::uint64_t size, unsigned char first = 0x81) {
    std::string h(1, static_cast<char>(first));
    if (size < 126) {
      h += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
      h += static_cast<char>(0x80 | 126);
      h += static_cast<char>(size >> 8);
      h += static_cast<char>(size & 0xFF);
    } else {
      h += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) h += static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    return h + std::string(4, '\0');
  }
  bool send_text(std::string_view text) const { return write(frame_header(text.size()) + std::string(text)); }
  // Reads until the bytes that came contain `part` (true), or the connection ends or the wait
  // runs out (false). What the server sends is small and unmasked, so its text can be looked for
  // in the raw bytes.
  bool read_until(std::string_view part) const {
    std::string got;
    char buf[1024];
    while (got.find(part) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Completes the upgrade and authenticates as `device` through the connection tests' handler.
  bool authenticate(const std::string& device) const {
    if (!upgrade() || !send_text(nlohmann::json{{"op", "auth"}, {"device", device}, {"name", "N"}}.dump())) return false;
    char buf[256];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  // True when the server closed the connection (within the receive wait of 10 s), reading and
  // dropping what came before.
  bool closed_by_server() const {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
};

// Waits for the server to count a step that a test's ordering relies on. A wait that runs out
// fails the test once and makes every later wait return at once: a server that no longer counts
// steps fails the test on its outcome within seconds, not at the suite's time-out.
class StepWatch {
 public:
  template <class Pred>
  bool seen(Pred&& pred, const std::string& what) {
    if (lost_) return false;
    if (wait_until(std::forward<Pred>(pred))) return true;
    lost_ = true;
    ADD_FAILURE() << "the server did not count " << what << " in time; later steps are not waited for";
    return false;
  }

 private:
  bool lost_ = false;
};

// Where a connection stops: its upgrade request half-sent, the upgrade done, or one message sent
// after it.
enum class Stall { HalfSent, Upgraded, Spoke };

// Takes a connection from `source` as far as `stall` and no further (sending `message` when it
// speaks, and reading the answer), and waits until the server has counted its last step, so that
// the test, not the machine's speed, orders the steps of every connection. Whether it got there.
inline bool take_steps(core::AgentShared& shared, RawClient& c, const std::string& source, Stall stall,
                       StepWatch& watch, const std::string& message) {
  switch (stall) {
    case Stall::HalfSent:
      return c.send_half_upgrade() &&
             watch.seen([&] { return counts_connection(shared, source, core::Progress::Accepted); }, source);
    case Stall::Upgraded:
      return c.upgrade() &&
             watch.seen([&] { return counts_connection(shared, source, core::Progress::Upgraded); }, source);
    case Stall::Spoke:
      // The answer comes after the server counted the message.
      return c.upgrade() && c.send_text(message) && c.read_until("\"");
  }
  return false;
}

// A connection from `source` (an address that holds no other) taken as far as `stall` (see
// `take_steps`). Null when the server refused it or it could not take its steps.
inline std::unique_ptr<RawClient> stalled_connection(core::AgentShared& shared, std::uint16_t port,
                                                     const std::string& source, Stall stall, StepWatch& watch,
                                                     const std::string& message) {
  auto c = std::make_unique<RawClient>(port, source);
  if (!take_steps(shared, *c, source, stall, watch, message)) return nullptr;
  return c;
}

}  // namespace pordavix::test
