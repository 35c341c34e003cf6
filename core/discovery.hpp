#pragma once
// mDNS advertisement, so phones on the LAN can discover the agent without typing an address: a
// single "_pordavix._tcp.local." instance that carries the PC's name, the WebSocket port to
// connect to, and the id that tells this PC apart from others with the same name.
//
// Each advertisement runs its own responder (Avahi's embeddable core on a thread of its own,
// reached only through a request channel). The responder publishes the service and the PC's
// own address records under the service's host name, follows address changes, picks another
// name when one is taken on the network, and sends goodbyes when the service is withdrawn.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pordavix::core {

inline constexpr std::string_view MDNS_SERVICE_TYPE = "_pordavix._tcp.local.";
// How long stop_advertising waits for the responder's answer.
inline constexpr std::chrono::milliseconds STOP_ADVERTISING_WAIT{500};

// The service record that advertise_service registers.
struct ServiceAnnouncement {
  std::string instance_name;  // the computer name, unchanged
  std::string service_type;   // "_pordavix._tcp.local."
  std::string host_name;      // "{label}-{short}.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // id, name, ver, in this order

  // "{instance_name}.{service_type}", the name the service is registered under.
  [[nodiscard]] std::string full_name() const { return instance_name + "." + service_type; }
};

// The host label for a computer name: ASCII letters and digits kept, every other character
// one hyphen; "pordavix-pc" for an empty name.
[[nodiscard]] std::string mdns_host_label(std::string_view computer_name);
// "{label}-{first eight characters of the device id}.local."
[[nodiscard]] std::string mdns_host_name(std::string_view computer_name, std::string_view device_id);
[[nodiscard]] ServiceAnnouncement build_service_announcement(std::string_view computer_name, std::uint16_t port,
                                                             std::string_view device_id);

// A running mDNS responder. Shared by the registrations that use it; the last holder ends its
// thread (what is still published is withdrawn with goodbyes first) and waits for it.
class MdnsResponder {
 public:
  enum class UnregisterOutcome { Withdrawn, NotRegistered, TimedOut, Gone };

  // Starts a responder whose address records carry `host_name` ("name.local." form).
  [[nodiscard]] static std::expected<std::shared_ptr<MdnsResponder>, std::string> start(const std::string& host_name);

  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Publishes the service (replacing one published before) and the host's addresses.
  // Returns once the records are accepted; probing and announcing go on in the background.
  [[nodiscard]] std::expected<void, std::string> register_service(const ServiceAnnouncement& service);
  // Withdraws the service registered under `full_name`, waiting at most `wait` for the answer.
  UnregisterOutcome unregister_service(const std::string& full_name, std::chrono::milliseconds wait);
  // Ends the responder's thread now (withdrawing what it publishes); later requests find it gone.
  void shutdown();
  [[nodiscard]] bool running() const;

  struct Impl;

 private:
  explicit MdnsResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The advertisement that advertise_service returns and stop_advertising withdraws. Releasing it
// withdraws the service first.
struct DiscoveryRegistration {
  std::shared_ptr<MdnsResponder> responder;
  std::string full_name;

  DiscoveryRegistration(std::shared_ptr<MdnsResponder> r, std::string name)
      : responder(std::move(r)), full_name(std::move(name)) {}
  DiscoveryRegistration(DiscoveryRegistration&&) noexcept = default;
  DiscoveryRegistration& operator=(DiscoveryRegistration&& o) noexcept;
  DiscoveryRegistration(const DiscoveryRegistration&) = delete;
  DiscoveryRegistration& operator=(const DiscoveryRegistration&) = delete;
  ~DiscoveryRegistration();
};

// Starts a responder and announces the service. Fails with the responder's error text (and
// leaves nothing registered). Blocking; does not log.
[[nodiscard]] std::expected<DiscoveryRegistration, std::string> advertise_service(std::string_view computer_name,
                                                                                   std::uint16_t port,
                                                                                   std::string_view device_id);

// Asks the responder to withdraw the service and waits at most 500 ms for its answer. Never
// fails and never logs; the responder itself keeps running.
void stop_advertising(const DiscoveryRegistration& registration);

}  // namespace pordavix::core
