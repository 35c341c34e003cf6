/*
 * Lists network adapters with their unicast addresses and reports changes to those addresses.
 * get_adapters_addresses returns a test source installed by ScopedAdaptersOverride, filtered by
 * family. With no source installed, it merges getifaddrs entries per interface index and adds IPv6
 * address states read from /proc. notify_unicast_ip_address_change binds a routing netlink socket
 * to the address groups of the family. A thread owned by the returned object turns address
 * messages into callbacks until the object's destructor writes to its eventfd.
 */
#include "platform/net/adapters.hpp"

#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/thread.hpp"
#include "base/unique_fd.hpp"

namespace pordavix::platform::net {
namespace {

constexpr std::int32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::int32_t ERROR_GEN_FAILURE = 31;

// ENOMEM and ENOBUFS map to ERROR_NOT_ENOUGH_MEMORY; any other errno becomes a general failure
// carrying strerror's text.
PlatformError error_from_errno(int err) {
  if (err == ENOMEM || err == ENOBUFS) {
    return win32_error(ERROR_NOT_ENOUGH_MEMORY);
  }
  return PlatformError{hresult_from_win32(ERROR_GEN_FAILURE), std::strerror(err)};
}

// The process-wide override for tests, innermost first.
std::mutex override_mutex;
// An empty function means no override. Overrides restore their predecessor only if they are
// destroyed in reverse order of creation.
ScopedAdaptersOverride::Source current_override;

// Anything that is not AF_INET is read as sockaddr_in6, so callers pass only IPv4 or IPv6;
// read_system_adapters filters other families first.
IpAddress from_sockaddr(const sockaddr* sa) {
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = AddressFamily::Inet;
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = AddressFamily::Inet6;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    a.scope_id = in6->sin6_scope_id;
  }
  return a;
}

std::uint8_t prefix_length(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return 0;
  }
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits = static_cast<std::uint8_t>(bits + __builtin_popcount(p[i]));
  return bits;
}

// Tested in priority order: an address that is both tentative and deprecated reports Tentative,
// and a failed check beats both.
DadState dad_state_from_flags(std::uint32_t flags) {
  if (flags & IFA_F_DADFAILED) return DadState::Duplicate;
  if (flags & IFA_F_TENTATIVE) return DadState::Tentative;
  if (flags & IFA_F_DEPRECATED) return DadState::Deprecated;
  return DadState::Preferred;
}

// IPv6 address flags of the calling thread's network namespace, by interface index and address.
// getifaddrs does not report them; the kernel lists them with each address.
std::map<std::pair<std::uint32_t, std::array<std::uint8_t, 16>>, std::uint32_t> ipv6_flags() {
  std::map<std::pair<std::uint32_t, std::array<std::uint8_t, 16>>, std::uint32_t> out;
  // Reads the calling thread's namespace. If the file cannot be opened nothing is read, and every
  // IPv6 address stays Preferred.
  std::ifstream in("/proc/thread-self/net/if_inet6");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hex, index, prefix, scope, flags;
    // Each line holds a 32-digit hex address, then index, prefix length, scope and flags, all in
    // hex. Lines short of five fields or with another address length are skipped.
    if (!(fields >> hex >> index >> prefix >> scope >> flags) || hex.size() != 32) continue;
    std::array<std::uint8_t, 16> bytes{};
    bool ok = true;
    for (std::size_t i = 0; i < 16 && ok; ++i) {
      unsigned v = 0;
      ok = std::sscanf(hex.c_str() + 2 * i, "%2x", &v) == 1;
      bytes[i] = static_cast<std::uint8_t>(v);
    }
    if (!ok) continue;
    out[{static_cast<std::uint32_t>(std::stoul(index, nullptr, 16)), bytes}] =
        static_cast<std::uint32_t>(std::stoul(flags, nullptr, 16));
  }
  return out;
}

IfType if_type_from_arphrd(unsigned short hatype) {
  switch (hatype) {
    case ARPHRD_ETHER:
      return IfType::EthernetCsmacd;
    case ARPHRD_LOOPBACK:
      return IfType::SoftwareLoopback;
    case ARPHRD_IEEE80211:
      return IfType::Ieee80211;
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return IfType::Tunnel;
    default:
      return IfType::Other;
  }
}

PlatformResult<std::vector<AdapterAddresses>> read_system_adapters(AddressFamily family) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(error_from_errno(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);

  const auto flags6 = ipv6_flags();
  // Keyed by interface index, so the entries of each interface merge into one adapter and the
  // output comes in ascending index order.
  std::map<std::uint32_t, AdapterAddresses> by_index;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    const unsigned index = if_nametoindex(it->ifa_name);
    if (index == 0) continue;
    auto& adapter = by_index[index];
    // if_index is zero only in a new map entry, so the first entry of an interface sets both names
    // to its kernel name. Loopback is only a first guess at the type.
    if (adapter.if_index == 0) {
      adapter.adapter_name = it->ifa_name;
      adapter.friendly_name = it->ifa_name;
      adapter.if_index = index;
      adapter.ipv6_if_index = index;
      adapter.if_type = (it->ifa_flags & IFF_LOOPBACK) ? IfType::SoftwareLoopback : IfType::Other;
      adapter.oper_status =
          ((it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING)) ? IfOperStatus::Up : IfOperStatus::Down;
    }
    // An entry without an address still leaves its adapter in the map, so interfaces without
    // addresses are listed.
    if (it->ifa_addr == nullptr) continue;
    const int af = it->ifa_addr->sa_family;
    if (af == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      // The link-layer entry replaces the first guess with the hardware type, whatever order the
      // entries come in.
      adapter.if_type = if_type_from_arphrd(ll->sll_hatype);
      continue;
    }
    // Unspec keeps both families; packet and other families are dropped here.
    if (af == AF_INET && family == AddressFamily::Inet6) continue;
    if (af == AF_INET6 && family == AddressFamily::Inet) continue;
    if (af != AF_INET && af != AF_INET6) continue;
    UnicastAddress u;
    u.address = from_sockaddr(it->ifa_addr);
    u.on_link_prefix_length = prefix_length(it->ifa_netmask);
    // IPv4 addresses are always Preferred. An IPv6 address takes its state from the /proc flags
    // matched by index and bytes, and stays Preferred without a match.
    u.dad_state = DadState::Preferred;
    if (af == AF_INET6) {
      auto f = flags6.find({index, u.address.bytes});
      if (f != flags6.end()) u.dad_state = dad_state_from_flags(f->second);
    }
    adapter.unicast_addresses.push_back(u);
  }
  std::vector<AdapterAddresses> out;
  out.reserve(by_index.size());
  for (auto& [index, adapter] : by_index) out.push_back(std::move(adapter));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IpAddress

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress r;
  r.family = AddressFamily::Inet;
  r.bytes[0] = a;
  r.bytes[1] = b;
  r.bytes[2] = c;
  r.bytes[3] = d;
  return r;
}

// IPv4 is tried first; scope_id keeps its default even for IPv6.
std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress r;
  if (inet_pton(AF_INET, text.c_str(), r.bytes.data()) == 1) {
    r.family = AddressFamily::Inet;
    return r;
  }
  if (inet_pton(AF_INET6, text.c_str(), r.bytes.data()) == 1) {
    r.family = AddressFamily::Inet6;
    return r;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == AddressFamily::Inet ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddress::is_loopback() const {
  if (family == AddressFamily::Inet) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == one;
}

bool IpAddress::is_link_local() const {
  if (family == AddressFamily::Inet) return bytes[0] == 169 && bytes[1] == 254;
  // Tests the top ten bits for fe80::/10: second bytes 0x80 through 0xbf match.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

// ---------------------------------------------------------------------------------------------
// Adapters

PlatformResult<std::vector<AdapterAddresses>> get_adapters_addresses(AddressFamily family, std::uint32_t /*flags*/) {
  // The source is copied under the lock and called after the lock is released, so a slow source
  // never holds the mutex.
  ScopedAdaptersOverride::Source source;
  {
    std::lock_guard lock(override_mutex);
    source = current_override;
  }
  if (source) {
    auto r = source();
    // Errors and Unspec results pass through unchanged. Otherwise addresses of the other family
    // are removed, and adapters left with none stay listed; the flags argument is ignored.
    if (!r || family == AddressFamily::Unspec) return r;
    for (auto& adapter : *r) {
      std::erase_if(adapter.unicast_addresses, [&](const UnicastAddress& u) { return u.address.family != family; });
    }
    return r;
  }
  return read_system_adapters(family);
}

ScopedAdaptersOverride::ScopedAdaptersOverride(Source source) {
  std::lock_guard lock(override_mutex);
  previous_ = std::exchange(current_override, std::move(source));
}

ScopedAdaptersOverride::~ScopedAdaptersOverride() {
  std::lock_guard lock(override_mutex);
  current_override = std::move(previous_);
}

// ---------------------------------------------------------------------------------------------
// Change notification over a routing netlink socket

namespace {

class NetlinkAddressNotification final : public AddressChangeNotification {
 public:
  NetlinkAddressNotification(base::UniqueFd sock, base::UniqueFd stop_fd, AddressFamily family,
                             AddressChangeCallback callback)
      : sock_(std::move(sock)), stop_fd_(std::move(stop_fd)), family_(family), callback_(std::move(callback)) {}

  // Both descriptors close once the thread has been joined.
  ~NetlinkAddressNotification() override {
    // The eventfd write makes poll in run see it readable and return. Joining before members are
    // destroyed keeps the socket and callback alive while run uses them.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_.get(), &one, sizeof one);
    if (thread_) thread_->join();
  }

  bool start(bool initial) {
    // The thread captures this, and the destructor's join keeps the object alive until the thread
    // ends; the thread gets a 256 KiB stack.
    auto t = base::spawn_named("pordavix-netmon", 256 * 1024, [this, initial] { run(initial); });
    if (!t) return false;
    thread_.emplace(std::move(*t));
    return true;
  }

 private:
  void run(bool initial) {
    // Sent from the new thread before any change is read, with no row.
    if (initial) callback_(UnicastAddressChange{MibNotificationType::InitialNotification, std::nullopt});
    std::vector<char> buf(32 * 1024);
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Any other poll error ends the thread, and no further callbacks follow.
        return;
      }
      // The stop request is checked first, so it wins even while the socket holds data.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      // MSG_DONTWAIT keeps a spurious readiness from blocking in recv, where the stop eventfd
      // could not be seen.
      const ssize_t n = ::recv(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ENOBUFS) {
          // The kernel dropped changes: the receiver reads the whole list again.
          callback_(UnicastAddressChange{MibNotificationType::ParameterNotification, std::nullopt});
          continue;
        }
        return;
      }
      dispatch(buf.data(), static_cast<std::size_t>(n));
    }
  }

  void dispatch(const char* data, std::size_t len) {
    auto remaining = static_cast<int>(len);
    // One receive can carry several messages, each qualifying one producing one callback; NLMSG_OK
    // stops at a truncated message.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) continue;
      if (family_ == AddressFamily::Inet && ifa->ifa_family != AF_INET) continue;
      if (family_ == AddressFamily::Inet6 && ifa->ifa_family != AF_INET6) continue;

      UnicastAddressRow row;
      row.interface_index = ifa->ifa_index;
      row.on_link_prefix_length = ifa->ifa_prefixlen;
      row.address.family = ifa->ifa_family == AF_INET ? AddressFamily::Inet : AddressFamily::Inet6;
      std::uint32_t flags = ifa->ifa_flags;
      bool have_local = false, have_address = false;
      const std::size_t addr_len = ifa->ifa_family == AF_INET ? 4 : 16;
      int attr_len = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(ifa); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        const std::size_t payload = RTA_PAYLOAD(a);
        // IFA_LOCAL wins over IFA_ADDRESS whatever their order: an IFA_ADDRESS after IFA_LOCAL is
        // ignored, and one before it is overwritten. Attributes shorter than the address size are
        // skipped.
        if ((a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && !have_local)) && payload >= addr_len) {
          std::memcpy(row.address.bytes.data(), RTA_DATA(a), addr_len);
          have_local = have_local || a->rta_type == IFA_LOCAL;
          have_address = true;
        } else if (a->rta_type == IFA_FLAGS && payload >= sizeof(std::uint32_t)) {
          // The 32-bit IFA_FLAGS attribute, when present, replaces the header's flags before the
          // address state is derived.
          std::memcpy(&flags, RTA_DATA(a), sizeof flags);
        }
      }
      if (!have_address) continue;
      // Link-local IPv6 addresses take their interface index as scope id.
      if (row.address.family == AddressFamily::Inet6 && row.address.is_link_local()) row.address.scope_id = row.interface_index;
      row.dad_state = dad_state_from_flags(flags);
      const auto type = h->nlmsg_type == RTM_NEWADDR ? MibNotificationType::AddInstance : MibNotificationType::DeleteInstance;
      callback_(UnicastAddressChange{type, row});
    }
  }

  base::UniqueFd sock_;
  base::UniqueFd stop_fd_;
  AddressFamily family_;
  AddressChangeCallback callback_;
  std::optional<base::NamedThread> thread_;
};

}  // namespace

PlatformResult<std::unique_ptr<AddressChangeNotification>> notify_unicast_ip_address_change(
    AddressFamily family, AddressChangeCallback callback, bool initial_notification) {
  base::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return std::unexpected(error_from_errno(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Unspec subscribes to both address groups. nl_pid stays 0, so the kernel assigns the port.
  if (family != AddressFamily::Inet6) addr.nl_groups |= RTMGRP_IPV4_IFADDR;
  if (family != AddressFamily::Inet) addr.nl_groups |= RTMGRP_IPV6_IFADDR;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(error_from_errno(errno));
  // The eventfd only wakes the thread's poll at shutdown. On any early return, UniqueFd closes
  // whatever was opened.
  base::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_fd) return std::unexpected(error_from_errno(errno));
  auto n = std::make_unique<NetlinkAddressNotification>(std::move(sock), std::move(stop_fd), family,
                                                        std::move(callback));
  if (!n->start(initial_notification)) {
    // When the thread fails to start, the object is destroyed with no thread to join.
    return std::unexpected(win32_error(ERROR_NOT_ENOUGH_MEMORY));
  }
  return std::unique_ptr<AddressChangeNotification>(std::move(n));
}

}  // namespace pordavix::platform::net
