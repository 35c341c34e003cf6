#pragma once
// The loopback ports from which the Bluetooth bridges connect to the agent's own server, each
// with the Bluetooth device whose phone it carries. A bridge binds its socket to a port of
// 127.0.0.1, registers the port here and only then connects; the server looks the port up when
// it accepts the connection. So a bridge's connection counts under its Bluetooth device from
// its first moment, not under 127.0.0.1 with every other program on the PC, whose half-sent
// upgrades could otherwise fill that address's allowance and keep every Bluetooth phone out.
// While the bridge holds its port no other socket can bind it (the bridge sets no
// SO_REUSEADDR), and the registration is withdrawn before the bridge's socket closes.
//
// The mutex is a leaf: nothing else is taken while it is held.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pordavix::core {

class BridgePorts : public std::enable_shared_from_this<BridgePorts> {
 public:
  // One port's registration; withdrawn when it goes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class BridgePorts;
    Registration(std::shared_ptr<BridgePorts> ports, std::uint16_t port) : ports_(std::move(ports)), port_(port) {}
    void withdraw();
    std::shared_ptr<BridgePorts> ports_;
    std::uint16_t port_ = 0;
  };

  // Registers `port` of 127.0.0.1 as the bridge of the Bluetooth device `device` (its address
  // as text). The registry must be held by a shared_ptr.
  [[nodiscard]] Registration add(std::uint16_t port, std::string device);
  // The device whose bridge connects from `port` of 127.0.0.1, if any.
  [[nodiscard]] std::optional<std::string> device_at(std::uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::string> devices_;
};

}  // namespace pordavix::core
