#pragma once
// Helpers for the Bluetooth tests: a runtime for the bridges, and a TCP server on loopback that
// takes connections but never answers (a WebSocket handshake to it waits).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "support/wait.hpp"

namespace pordavix::testing {

class SilentTcpServer {
 public:
  SilentTcpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 16);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentTcpServer() { close_all(); }
  SilentTcpServer(const SilentTcpServer&) = delete;
  SilentTcpServer& operator=(const SilentTcpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Takes connections until `count` have come in; false when the time ran out first.
  bool accept_until(std::size_t count, std::chrono::milliseconds timeout) {
    const pordavix::test::Deadline deadline(timeout);
    while (accepted_.size() < count) {
      if (deadline.passed()) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(deadline.left().count())) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) accepted_.push_back(c);
    }
    return true;
  }

  // Drops every connection (the handshakes waiting on them fail) and stops listening.
  void close_all() {
    for (int c : accepted_) ::close(c);
    accepted_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// A loopback port with nothing listening on it.
inline std::uint16_t closed_port() {
  SilentTcpServer s;
  const auto p = s.port();
  s.close_all();
  return p;
}

}  // namespace pordavix::testing
