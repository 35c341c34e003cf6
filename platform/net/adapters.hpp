#pragma once
// The PC's network adapters and their unicast addresses, shaped like GetAdaptersAddresses:
// one record per adapter with its index, type, operational status and unicast addresses, each
// address with its prefix length and duplicate-address-detection state. Also the notification
// of unicast address changes (NotifyUnicastIpAddressChange), whose callback runs on a thread
// of its own.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform::net {

enum class AddressFamily : std::uint8_t { Unspec, Inet, Inet6 };

// IP_DAD_STATE.
enum class DadState : std::uint8_t { Invalid, Tentative, Duplicate, Deprecated, Preferred };

// The IANA interface types the system tells apart.
enum class IfType : std::uint32_t { Other = 1, EthernetCsmacd = 6, Ieee80211 = 71, Tunnel = 131, SoftwareLoopback = 24 };

enum class IfOperStatus : std::uint8_t { Up = 1, Down = 2, Unknown = 4 };

// GetAdaptersAddresses flags (accepted for the shape of the call; this system never reports
// DNS servers, multicast or anycast entries, and always reports prefixes).
inline constexpr std::uint32_t GAA_FLAG_SKIP_ANYCAST = 0x0002;
inline constexpr std::uint32_t GAA_FLAG_SKIP_MULTICAST = 0x0004;
inline constexpr std::uint32_t GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
inline constexpr std::uint32_t GAA_FLAG_INCLUDE_PREFIX = 0x0010;

struct IpAddress {
  AddressFamily family = AddressFamily::Inet;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint32_t scope_id = 0;            // IPv6 link-local: the interface index

  [[nodiscard]] static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Parses dotted decimal or IPv6 text (no scope suffix); nothing when it is neither.
  [[nodiscard]] static std::optional<IpAddress> parse(const std::string& text);
  // Dotted decimal, or the compressed IPv6 form.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] bool is_loopback() const;
  [[nodiscard]] bool is_link_local() const;
  bool operator==(const IpAddress& o) const {
    return family == o.family && bytes == o.bytes;
  }
};

struct UnicastAddress {
  IpAddress address;
  std::uint8_t on_link_prefix_length = 0;
  DadState dad_state = DadState::Preferred;
};

struct AdapterAddresses {
  std::string adapter_name;    // the interface name, e.g. "eth0"
  std::string friendly_name;   // the same on this platform
  std::uint32_t if_index = 0;  // IPv4 interface index
  std::uint32_t ipv6_if_index = 0;
  IfType if_type = IfType::Other;
  IfOperStatus oper_status = IfOperStatus::Unknown;
  std::vector<UnicastAddress> unicast_addresses;
};

// The adapters with their unicast addresses of the given family (Unspec: both). An adapter
// without an address of that family is still listed. Fails with the system's error.
[[nodiscard]] PlatformResult<std::vector<AdapterAddresses>> get_adapters_addresses(AddressFamily family,
                                                                                  std::uint32_t flags);

// For tests of the callers: while one is alive, get_adapters_addresses answers from `source`
// instead of the system. Nested overrides stack; the innermost wins.
class ScopedAdaptersOverride {
 public:
  using Source = std::function<PlatformResult<std::vector<AdapterAddresses>>()>;
  explicit ScopedAdaptersOverride(Source source);
  ~ScopedAdaptersOverride();
  ScopedAdaptersOverride(const ScopedAdaptersOverride&) = delete;
  ScopedAdaptersOverride& operator=(const ScopedAdaptersOverride&) = delete;

 private:
  Source previous_;
};

// ---------------------------------------------------------------------------------------------
// Address change notification

// MIB_NOTIFICATION_TYPE.
enum class MibNotificationType : std::uint8_t { ParameterNotification, AddInstance, DeleteInstance, InitialNotification };

// MIB_UNICASTIPADDRESS_ROW, the parts the system reads.
struct UnicastAddressRow {
  IpAddress address;
  std::uint32_t interface_index = 0;
  std::uint8_t on_link_prefix_length = 0;
  DadState dad_state = DadState::Preferred;
};

// One change. `row` is absent for the initial notification, and when changes were lost
// (the receiver should then read the whole list again).
struct UnicastAddressChange {
  MibNotificationType type = MibNotificationType::ParameterNotification;
  std::optional<UnicastAddressRow> row;
};

// A registered change callback. Destroying it cancels the notification (CancelMibChangeNotify2)
// and waits for a callback that is running, so the callback's state may be released after.
// It must not be destroyed from inside its own callback.
class AddressChangeNotification {
 public:
  virtual ~AddressChangeNotification() = default;
};

using AddressChangeCallback = std::function<void(const UnicastAddressChange&)>;

// Calls `callback` on a thread of its own for every added, changed or removed unicast address
// of the family (Unspec: both), and once at the start when `initial_notification` is set.
[[nodiscard]] PlatformResult<std::unique_ptr<AddressChangeNotification>> notify_unicast_ip_address_change(
    AddressFamily family, AddressChangeCallback callback, bool initial_notification);

}  // namespace pordavix::platform::net
