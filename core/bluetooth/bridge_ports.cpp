/*
 * Maps each loopback port a bridge connects from to its phone's device address. add inserts the
 * entry under the mutex and returns a Registration that holds a share of the registry. Destroying
 * or move-assigning that Registration withdraws its port again.
 */
#include "core/bluetooth/bridge_ports.hpp"

#include <utility>

namespace pordavix::core {

BridgePorts::Registration::Registration(Registration&& o) noexcept
    : ports_(std::move(o.ports_)), port_(o.port_) {
  // The moved-from registration holds no registry, so its destructor withdraws nothing.
  o.ports_.reset();
}

BridgePorts::Registration& BridgePorts::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Its own port goes first, so the entry it held is not left behind.
    withdraw();
    ports_ = std::move(o.ports_);
    port_ = o.port_;
    o.ports_.reset();
  }
  return *this;
}

BridgePorts::Registration::~Registration() { withdraw(); }

void BridgePorts::Registration::withdraw() {
  if (!ports_) return;
  {
    // Scoped so the lock ends before ports_.reset(), which may release the registry's last share
    // and with it this mutex.
    std::lock_guard lock(ports_->mutex_);
    ports_->devices_.erase(port_);
  }
  ports_.reset();
}

BridgePorts::Registration BridgePorts::add(std::uint16_t port, std::string device) {
  {
    std::lock_guard lock(mutex_);
    // A port that is already registered takes the new device.
    devices_.insert_or_assign(port, std::move(device));
  }
  return Registration(shared_from_this(), port);
}

std::optional<std::string> BridgePorts::device_at(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(port);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pordavix::core
