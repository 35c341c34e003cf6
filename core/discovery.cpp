/*
 * Publishes this PC on the local network over multicast DNS, running Avahi's embedded server on a
 * thread of its own. MdnsResponder::start creates an eventfd waker and a request channel, then
 * runs a ResponderLoop that answers register, unregister and shutdown requests over one-shot
 * channels, which callers wait on with a deadline. The loop publishes at most one service at a
 * time, plus its own A and AAAA records for each interface address, which it resyncs on
 * address-change notices and every 30 seconds, and it renames after collisions. advertise_service
 * builds the announcement, starts a responder for its host name and registers; the
 * DiscoveryRegistration it returns withdraws the service when it is reassigned or destroyed.
 */
#include "core/discovery.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

#include "base/channel.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/match.hpp"
#include "base/text.hpp"
#include "base/owned_thread.hpp"
#include "base/unique_fd.hpp"
#include "core/avahi_ptr.hpp"
#include "platform/net/adapters.hpp"

namespace pordavix::core {
namespace {

namespace net = platform::net;

// Log target for this module's lines and for Avahi's own, which route_avahi_log forwards here.
constexpr std::string_view TARGET = "pordavix_core::discovery";
// How often the address records are compared with the adapters even without a change notice.
constexpr unsigned ADDRESS_RESYNC_MS = 30'000;
// Address changes come in bursts; they are gathered for this long before the records follow.
constexpr unsigned ADDRESS_SETTLE_MS = 100;
// How long a caller waits for the responder to accept a registration.
constexpr auto REGISTER_WAIT = std::chrono::seconds(5);
// Renames after name collisions, per registration, before the responder stops trying.
constexpr int MAX_RENAMES = 32;

// Copies Avahi's message for an error code into a string, so it can travel in std::expected values
// and across threads.
std::string avahi_error_text(int code) { return avahi_strerror(code); }

// Names may end in the fully qualified trailing dot; an empty string passes through unchanged.
std::string without_trailing_dot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// "_pordavix._tcp.local." → type "_pordavix._tcp" and domain "local".
std::pair<std::string, std::string> split_service_type(const std::string& service_type) {
  const std::string t = without_trailing_dot(service_type);
  // Trace: "_pordavix._tcp.local" has its first dot at 9 and its second at 14, giving
  // "_pordavix._tcp" and "local". With one dot or none the search finds nothing (with none, npos +
  // 1 wraps to 0), and the whole text is the type, with "local" as the domain.
  const auto second_dot = t.find('.', t.find('.') + 1);
  if (second_dot == std::string::npos) return {t, "local"};
  return {t.substr(0, second_dot), t.substr(second_dot + 1)};
}

// Avahi logs through one process-wide function; its lines join ours under this module's target.
void route_avahi_log(AvahiLogLevel level, const char* text) {
  using base::log::Level;
  Level l = Level::Trace;
  // Avahi's levels sit one step below ours: its info is our debug and its notice our info; any
  // unknown level becomes trace.
  switch (level) {
    case AVAHI_LOG_ERROR:
      l = Level::Error;
      break;
    case AVAHI_LOG_WARN:
      l = Level::Warn;
      break;
    case AVAHI_LOG_NOTICE:
      l = Level::Info;
      break;
    case AVAHI_LOG_INFO:
      l = Level::Debug;
      break;
    default:
      l = Level::Trace;
      break;
  }
  // Checked first so that disabled levels cost no formatting; a null text is logged as empty.
  if (base::log::enabled(l, TARGET)) base::log::emit(l, TARGET, text ? text : "", {{"component", "mdns"}});
}

void install_avahi_log() {
  // The log hook is process-wide, so concurrent starts install it once only.
  static std::once_flag once;
  std::call_once(once, [] { avahi_set_log_function(route_avahi_log); });
}

// The process's open descriptors.
std::set<int> open_descriptors() {
  std::set<int> fds;
  const base::UniqueDir d(::opendir("/proc/self/fd"));
  // Without the /proc listing the set is empty.
  if (!d) return fds;
  const int own = ::dirfd(d.get());  // the listing's own descriptor is gone afterwards
  while (const dirent* e = ::readdir(d.get())) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  return fds;
}

// Avahi leaves some of its descriptors (its wake-up pipe, a socket) inheritable; every
// descriptor this program opens must be close-on-exec, so the ones that appeared are made so.
void close_on_exec_since(const std::set<int>& before) {
  for (const int fd : open_descriptors()) {
    if (before.contains(fd)) continue;
    // Only the close-on-exec bit is added and other flags are kept; a descriptor that closed in
    // the meantime makes fcntl fail, and it is skipped.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Wakes the responder's poll loop from other threads: the request channel calls it after each
// send. It owns its descriptor, so a late wake after the loop has ended writes nowhere harmful.
class EventFdWaker final : public base::Waker {
 public:
  explicit EventFdWaker(base::UniqueFd fd) : fd_(std::move(fd)) {}
  // Adds 1 to the eventfd counter: several wakes before a drain add up into one readable count. A
  // failed write is ignored because the counter is already readable.
  void wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
  // A single read resets the counter to zero; with nothing pending the nonblocking read fails and
  // is ignored.
  void drain() {
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(fd_.get(), &v, sizeof v);
  }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// Carries its own copy of the announcement and the one-shot that the caller waits on.
struct RegisterRequest {
  ServiceAnnouncement service;
  base::OneshotSender<std::expected<void, std::string>> reply;
};
struct UnregisterRequest {
  std::string full_name;
  base::OneshotSender<MdnsResponder::UnregisterOutcome> reply;
};
// Sent by the thread's stop function during shutdown.
struct ShutdownRequest {};
using Request = std::variant<RegisterRequest, UnregisterRequest, ShutdownRequest>;

// One published address: interface index, family and bytes.
using AddressKey = std::tuple<std::uint32_t, net::AddressFamily, std::array<std::uint8_t, 16>>;

// The responder's thread: Avahi's server on a simple poll loop, driven by the request channel.
// Everything here runs on that thread, except the address-change callback, which only sets a
// flag and wakes the loop.
class ResponderLoop {
 public:
  // Example: "pc-1a2b3c4d.local." loses its dot and then ".local", leaving "pc-1a2b3c4d". The size
  // check keeps a name that is only ".local".
  ResponderLoop(base::Receiver<Request> rx, std::shared_ptr<EventFdWaker> waker, std::string host_name)
      : rx_(std::move(rx)), waker_(std::move(waker)), host_label_(without_trailing_dot(std::move(host_name))) {
    // The label is the host name without its ".local" domain.
    if (host_label_.size() > 6 && host_label_.ends_with(".local")) host_label_.resize(host_label_.size() - 6);
  }

  // Builds everything in order (poll loop, wake watch, server, address notice, timers), reports to
  // `started`, then runs until stopped. On any startup failure the error goes to `started` and
  // whatever was built is released.
  void run(base::OneshotSender<std::expected<void, std::string>> started) {
    // Taken before Avahi opens anything, so the descriptors it adds can be found afterwards.
    const auto fds_before = open_descriptors();
    poll_.reset(avahi_simple_poll_new());
    if (!poll_) {
      started.send(std::unexpected(avahi_error_text(AVAHI_ERR_NO_MEMORY)));
      return;
    }
    api_ = avahi_simple_poll_get(poll_.get());
    // The eventfd becoming readable calls on_wake, which drains the request channel.
    wake_watch_ = AvahiWatchPtr(api_->watch_new(api_, waker_->fd(), AVAHI_WATCH_IN, &ResponderLoop::on_wake, this),
                                AvahiWatchFree{api_});

    int error = 0;
    {
      AvahiServerConfigOwner config;
      config.set_host_name(host_label_.c_str());
      config->use_ipv4 = 1;
      config->use_ipv6 = 1;
      // The address records are our own (without reverse entries), so that another mDNS stack on
      // this host, which publishes its own reverse entries, does not fight us for them.
      config->publish_addresses = 0;
      // No host info, workstation, domain-browsing or cookie records, and no wide-area publishing:
      // only the service and address records added below go out.
      config->publish_hinfo = 0;
      config->publish_workstation = 0;
      config->publish_domain = 0;
      config->add_service_cookie = 0;
      config->enable_wide_area = 0;
      // Lets this server share the mDNS port with another responder on the host.
      config->disallow_other_stacks = 0;
      // Nothing is announced on the loopback interface.
      config->deny_interfaces = avahi_string_list_add(config->deny_interfaces, "lo");
      server_.reset(avahi_server_new(api_, config.get(), &ResponderLoop::on_server_state, this, &error));
    }
    // Done even when creation failed, since a failed start may still have opened sockets.
    close_on_exec_since(fds_before);
    if (!server_) {
      started.send(std::unexpected(avahi_error_text(error)));
      // Frees the watch and poll loop created above, in their required order.
      release();
      return;
    }

    // The callback runs on the notifier's thread, so it only sets an atomic flag and wakes the
    // loop; drain turns the flag into a timer change. Without a notice, the 30-second resync alone
    // keeps the records current.
    auto notification = net::notify_unicast_ip_address_change(
        net::AddressFamily::Unspec,
        [this](const net::UnicastAddressChange&) {
          addresses_changed_.store(true);
          waker_->wake();
        },
        false);
    if (notification) {
      address_notification_ = std::move(*notification);
    } else {
      PDX_LOG(Debug, TARGET, "address change notification unavailable", {"component", "mdns"},
              {"error", notification.error().display()});
    }
    timeval tv{};
    // First fires after 30 seconds; on_refresh rearms it each time.
    refresh_timer_ = AvahiTimeoutPtr(
        api_->timeout_new(api_, avahi_elapse_time(&tv, ADDRESS_RESYNC_MS, 0), &ResponderLoop::on_refresh, this),
        AvahiTimeoutFree{api_});
    // Created unarmed (no time); on_group_state arms it for "now" on a collision.
    rename_timer_ = AvahiTimeoutPtr(api_->timeout_new(api_, nullptr, &ResponderLoop::on_rename, this), AvahiTimeoutFree{api_});

    // The waker is attached only now, so requests queued earlier woke nothing; the wake after
    // `started` makes the first iteration drain them.
    rx_.set_waker(waker_);
    started.send({});
    waker_->wake();  // requests sent before the waker was attached

    // Waits without a timeout; a nonzero result means avahi_simple_poll_quit was called or the
    // poll failed.
    while (!quit_) {
      if (avahi_simple_poll_iterate(poll_.get(), -1) != 0) break;
    }
    release();
  }

 private:
  // The one service being published; a second registration replaces it.
  struct Published {
    ServiceAnnouncement service;  // as registered
    std::string instance_name;    // as published now (another one after a name collision)
    AvahiEntryGroupPtr group;
  };

  // ---- requests ------------------------------------------------------------------------------

  static void on_wake(AvahiWatch*, int, AvahiWatchEvent, void* self) { static_cast<ResponderLoop*>(self)->drain(); }

  // The eventfd is reset before the channel is read, so a wake that comes in during the reads
  // leaves the counter set and causes another pass instead of being lost. A closed channel stops
  // the loop, and after a stop the remaining requests are left unhandled.
  void drain() {
    waker_->drain();
    for (;;) {
      auto r = rx_.try_recv();
      if (!r) {
        if (r.error() == base::RecvError::Closed) stop();
        break;
      }
      base::match(
          *r, [this](RegisterRequest& req) { handle(req); }, [this](UnregisterRequest& req) { handle(req); },
          [this](ShutdownRequest& req) { handle(req); });
      if (quit_) return;
    }
    // An address change does not refresh at once: it pulls the resync timer to 100 ms, so a burst
    // of notices within that window causes a single refresh, after which on_refresh returns to 30
    // seconds.
    if (addresses_changed_.exchange(false) && refresh_timer_ != nullptr) {
      timeval tv{};
      api_->timeout_update(refresh_timer_.get(), avahi_elapse_time(&tv, ADDRESS_SETTLE_MS, 0));
    }
  }

  // Any earlier service is withdrawn first, even one with the same name, so at most one is
  // published.
  void handle(RegisterRequest& req) {
    if (published_) withdraw();
    req.reply.send(publish(std::move(req.service)));
  }

  void handle(UnregisterRequest& req) {
    // Only the name now published matches; an older registration's name gets NotRegistered and
    // leaves a newer service alone.
    if (!published_ || published_->service.full_name() != req.full_name) {
      req.reply.send(MdnsResponder::UnregisterOutcome::NotRegistered);
      return;
    }
    withdraw();
    req.reply.send(MdnsResponder::UnregisterOutcome::Withdrawn);
  }

  void handle(ShutdownRequest&) { stop(); }

  // Withdraws while the server still exists, so the goodbyes are queued before the loop ends.
  void stop() {
    withdraw();
    quit_ = true;
    avahi_simple_poll_quit(poll_.get());
  }

  // ---- publishing ----------------------------------------------------------------------------

  std::expected<void, std::string> publish(ServiceAnnouncement service) {
    // Avahi takes the name as a C string, so an embedded NUL would cut it short.
    if (service.instance_name.find('\0') != std::string::npos) {
      return std::unexpected(avahi_error_text(AVAHI_ERR_INVALID_SERVICE_NAME));
    }
    // Key, '=' and value together: "id" with a 252-byte value makes 255 and passes, while 253
    // bytes is refused.
    for (const auto& [key, value] : service.txt) {
      // One TXT string carries at most 255 bytes; a longer one would be cut short on the wire.
      if (key.size() + 1 + value.size() > 255) return std::unexpected(avahi_error_text(AVAHI_ERR_INVALID_RECORD));
    }
    // Set before the records are added so that add_service_records and on_group_state find it;
    // withdraw clears it again on failure.
    published_.emplace();
    published_->instance_name = service.instance_name;
    published_->service = std::move(service);
    if (auto r = add_service_records(); !r) {
      withdraw();
      return r;
    }
    // Address records follow the service, under the current host label.
    refresh_addresses();
    return {};
  }

  [[nodiscard]] std::string host_fqdn() const { return host_label_ + ".local"; }

  // Adds the service, with its TXT entries and host target, to the service's entry group and
  // commits it; on failure the group is reset but kept for the next attempt.
  std::expected<void, std::string> add_service_records() {
    auto& p = *published_;
    // The group is created once per publish and reused by renames.
    if (!p.group) {
      p.group.reset(avahi_s_entry_group_new(server_.get(), &ResponderLoop::on_group_state, this));
      if (!p.group) return std::unexpected(avahi_error_text(avahi_server_errno(server_.get())));
    }
    // Avahi prepends to its string lists and writes them last-added first on the wire, so the
    // entries go in first to last.
    AvahiStringListPtr txt;
    // release/reset hands the list through each add call, which returns the new head; the
    // arbitrary-bytes variant lets values hold any bytes.
    for (const auto& [key, value] : p.service.txt) {
      txt.reset(avahi_string_list_add_pair_arbitrary(txt.release(), key.c_str(),
                                                     reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    }
    const auto [type, domain] = split_service_type(p.service.service_type);
    int r = avahi_server_add_service_strlst(server_.get(), p.group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            static_cast<AvahiPublishFlags>(0), p.instance_name.c_str(), type.c_str(),
                                            domain.c_str(), host_fqdn().c_str(), p.service.port, txt.get());
    txt.reset();
    // Commits only when the add succeeded; after either failure the reset leaves no half-added
    // records in the group.
    if (r >= 0) r = avahi_s_entry_group_commit(p.group.get());
    if (r < 0) {
      avahi_s_entry_group_reset(p.group.get());
      return std::unexpected(avahi_error_text(r));
    }
    return {};
  }

  // Publishes an A or AAAA record under the host name for every usable unicast address of
  // every adapter but loopback, on its own interface, and withdraws the ones that went away.
  void refresh_addresses() {
    if (!published_) return;
    // Anycast, multicast and DNS-server entries are not needed, only unicast addresses.
    auto adapters = net::get_adapters_addresses(net::AddressFamily::Unspec,
                                                net::GAA_FLAG_SKIP_ANYCAST | net::GAA_FLAG_SKIP_MULTICAST |
                                                    net::GAA_FLAG_SKIP_DNS_SERVER);
    if (!adapters) {
      PDX_LOG(Debug, TARGET, "adapter addresses unavailable", {"component", "mdns"},
              {"error", adapters.error().display()});
      return;
    }
    std::map<AddressKey, net::IpAddress> wanted;
    for (const auto& adapter : *adapters) {
      if (adapter.if_type == net::IfType::SoftwareLoopback) continue;
      for (const auto& u : adapter.unicast_addresses) {
        // Addresses in any state but Preferred are left out until a later refresh finds them
        // usable.
        if (u.dad_state != net::DadState::Preferred || u.address.is_loopback()) continue;
        // IPv4 and IPv6 have separate interface indexes on an adapter; a zero index means no
        // interface for that family, and the address is skipped.
        const std::uint32_t index =
            u.address.family == net::AddressFamily::Inet ? adapter.if_index : adapter.ipv6_if_index;
        if (index == 0) continue;
        // emplace keeps the first entry when the same key appears twice.
        wanted.emplace(AddressKey{index, u.address.family, u.address.bytes}, u.address);
      }
    }
    // Erasing an entry frees its entry group, which withdraws that address record.
    for (auto it = address_groups_.begin(); it != address_groups_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      it = address_groups_.erase(it);
    }
    // Only new keys get records; addresses already published are left untouched and are not
    // announced again.
    for (const auto& [key, address] : wanted) {
      if (address_groups_.contains(key)) continue;
      add_address_record(key, address);
    }
  }

  // One entry group per address, so each can be withdrawn alone. It goes into the map first and is
  // erased again on failure, which frees it.
  void add_address_record(const AddressKey& key, const net::IpAddress& address) {
    AvahiEntryGroupPtr group(avahi_s_entry_group_new(server_.get(), &ResponderLoop::on_group_state, this));
    if (!group) return;
    AvahiSEntryGroup* const g = group.get();
    address_groups_.insert_or_assign(key, std::move(group));
    AvahiAddress a{};
    // IPv4 copies the first 4 of the 16 stored bytes; IPv6 copies all 16.
    AvahiProtocol proto = AVAHI_PROTO_INET;
    if (address.family == net::AddressFamily::Inet) {
      a.proto = AVAHI_PROTO_INET;
      std::memcpy(&a.data.ipv4.address, address.bytes.data(), 4);
    } else {
      a.proto = proto = AVAHI_PROTO_INET6;
      std::memcpy(a.data.ipv6.address, address.bytes.data(), 16);
    }
    int r = avahi_server_add_address(server_.get(), g, static_cast<AvahiIfIndex>(std::get<0>(key)), proto,
                                     AVAHI_PUBLISH_NO_REVERSE, host_fqdn().c_str(), &a);
    if (r >= 0) r = avahi_s_entry_group_commit(g);
    if (r < 0) {
      PDX_LOG(Debug, TARGET, "address record not published", {"component", "mdns"}, {"address", address.to_string()},
              {"error", avahi_error_text(r)});
      address_groups_.erase(key);
    }
  }

  // Withdraws the service and the address records; goodbyes go out at once.
  void withdraw() {
    // The address groups go first, then the service group inside published_. Clearing the flags
    // and the counter gives a new publish the full rename budget.
    address_groups_.clear();
    published_.reset();
    service_collision_ = host_collision_ = false;
    renames_ = 0;
  }

  // ---- Avahi callbacks -----------------------------------------------------------------------

  static void on_server_state(AvahiServer* s, AvahiServerState state, void* self) {
    auto* loop = static_cast<ResponderLoop*>(self);
    if (state == AVAHI_SERVER_FAILURE) {
      PDX_LOG(Warn, TARGET, "mDNS responder failed", {"component", "mdns"},
              {"error", avahi_error_text(avahi_server_errno(s))});
    }
    (void)loop;
  }

  static void on_group_state(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* loop = static_cast<ResponderLoop*>(self);
    // The service's group is the one in published_; any other group is an address group, so its
    // collision is on the host name.
    const bool is_service = loop->published_ && loop->published_->group.get() == g;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      if (is_service) {
        loop->service_collision_ = true;
      } else {
        loop->host_collision_ = true;
      }
      // Renaming happens outside Avahi's callback, on the next turn of the loop.
      timeval tv{};
      // Arms the rename timer for "now": the groups are changed on the next loop turn, not inside
      // Avahi's callback.
      loop->api_->timeout_update(loop->rename_timer_.get(), avahi_elapse_time(&tv, 0, 0));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      PDX_LOG(Warn, TARGET, "mDNS registration failed", {"component", "mdns"},
              {"error", avahi_error_text(avahi_server_errno(s))});
    } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && is_service) {
      PDX_LOG(Debug, TARGET, "mDNS service established", {"component", "mdns"},
              {"name", loop->published_->instance_name});
    }
  }

  static void on_rename(AvahiTimeout*, void* self) { static_cast<ResponderLoop*>(self)->rename(); }

  // Another host answers for one of our names: continue under the next alternative name.
  void rename() {
    if (!published_) return;
    // A name that collides whatever we pick (a peer that answers for every name) must not keep
    // the responder renaming forever.
    if (++renames_ > MAX_RENAMES) {
      if (renames_ == MAX_RENAMES + 1) {
        PDX_LOG(Warn, TARGET, "mDNS names keep colliding, no further renaming", {"component", "mdns"},
                {"name", published_->instance_name});
      }
      host_collision_ = service_collision_ = false;
      return;
    }
    if (host_collision_) {
      const AvahiTextPtr next(avahi_alternative_host_name(host_label_.c_str()));
      PDX_LOG(Info, TARGET, "mDNS host name taken, renamed", {"component", "mdns"}, {"old", host_label_},
              {"new", next ? next.get() : ""});
      if (next) host_label_ = next.get();
      // The old records carry the old host name; the refresh at the end republishes them under the
      // new label.
      address_groups_.clear();
      service_collision_ = true;  // the service record names the host: publish it again
    }
    if (service_collision_) {
      // After a host rename the instance name stays; only the record's host target changes.
      if (!host_collision_) {
        const AvahiTextPtr next(avahi_alternative_service_name(published_->instance_name.c_str()));
        PDX_LOG(Info, TARGET, "mDNS service name taken, renamed", {"component", "mdns"},
                {"old", published_->instance_name}, {"new", next ? next.get() : ""});
        if (next) published_->instance_name = next.get();
      }
      // Resetting the group withdraws its old records before they are added again under the new
      // names.
      if (published_->group) avahi_s_entry_group_reset(published_->group.get());
      if (auto r = add_service_records(); !r) {
        PDX_LOG(Warn, TARGET, "mDNS registration failed", {"component", "mdns"}, {"error", r.error()});
      }
    }
    host_collision_ = service_collision_ = false;
    refresh_addresses();
  }

  // Rearms for 30 seconds after each run, including a run pulled forward to 100 ms by drain.
  static void on_refresh(AvahiTimeout* t, void* self) {
    auto* loop = static_cast<ResponderLoop*>(self);
    loop->refresh_addresses();
    timeval tv{};
    loop->api_->timeout_update(t, avahi_elapse_time(&tv, ADDRESS_RESYNC_MS, 0));
  }

  // Releases everything in the order Avahi needs: the entry groups and timers before their
  // server, the server before the poll loop it runs on. (The members are declared so that their
  // destruction keeps the same order.)
  void release() {
    // Entry groups must go before the server that owns them.
    withdraw();
    address_notification_.reset();
    refresh_timer_.reset();
    rename_timer_.reset();
    // Freeing the server flushes the goodbyes that are still queued.
    server_.reset();
    wake_watch_.reset();
    poll_.reset();
  }

  base::Receiver<Request> rx_;
  std::shared_ptr<EventFdWaker> waker_;
  std::string host_label_;

  AvahiSimplePollPtr poll_;
  // Borrowed from poll_ and valid only while it lives.
  const AvahiPoll* api_ = nullptr;
  AvahiWatchPtr wake_watch_;
  AvahiServerPtr server_;
  AvahiTimeoutPtr refresh_timer_;
  AvahiTimeoutPtr rename_timer_;
  std::unique_ptr<net::AddressChangeNotification> address_notification_;
  // Atomic because the notifier's thread writes it.
  std::atomic<bool> addresses_changed_{false};

  std::optional<Published> published_;
  std::map<AddressKey, AvahiEntryGroupPtr> address_groups_;
  bool service_collision_ = false;
  bool host_collision_ = false;
  int renames_ = 0;
  bool quit_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

std::string mdns_host_label(std::string_view computer_name) {
  // An empty name gets a fixed label.
  if (computer_name.empty()) return "pordavix-pc";
  // One hyphen per character: every ill-formed sequence counts as one character too.
  const std::string text = base::utf8_lossy(computer_name);
  std::string label;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // ASCII letters and digits are kept. For any other character only its first byte gives a '-',
    // and continuation bytes (10xxxxxx) are skipped. Example: "Zoë PC" gives "Zo", '-' for ë (C3
    // gives the hyphen, AB is skipped), '-' for the space, then "PC", so "Zo--PC".
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
      label.push_back(ch);
    } else if ((b & 0xC0) != 0x80) {
      label.push_back('-');
    }
  }
  return label;
}

std::string mdns_host_name(std::string_view computer_name, std::string_view device_id) {
  // Valid UTF-8 is cut by utf8_prefix at 8; otherwise it takes up to 8 bytes. Example: "Zoë PC"
  // with id "1a2b3c4d-…" gives "Zo--PC-1a2b3c4d.local.".
  const std::string_view short_id =
      base::utf8_valid(device_id) ? base::utf8_prefix(device_id, 8) : device_id.substr(0, std::min<std::size_t>(8, device_id.size()));
  return mdns_host_label(computer_name) + "-" + std::string(short_id) + ".local.";
}

ServiceAnnouncement build_service_announcement(std::string_view computer_name, std::uint16_t port,
                                               std::string_view device_id) {
  ServiceAnnouncement s;
  // The instance name keeps the computer name as typed; only the host name is reduced to a label.
  s.instance_name = std::string(computer_name);
  s.service_type = std::string(MDNS_SERVICE_TYPE);
  s.host_name = mdns_host_name(computer_name, device_id);
  s.port = port;
  s.txt = {{"id", std::string(device_id)}, {"name", std::string(computer_name)}, {"ver", "1"}};
  return s;
}

// ---------------------------------------------------------------------------------------------
// MdnsResponder

struct MdnsResponder::Impl {
  base::Sender<Request> requests;
  // Cleared by the thread once its loop has ended and been destroyed, so running() also turns
  // false when the loop stopped on its own.
  std::shared_ptr<std::atomic<bool>> alive;
  base::OwnedThread thread;
};

MdnsResponder::MdnsResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop_and_join runs the stop function, which sends ShutdownRequest, then joins.
MdnsResponder::~MdnsResponder() { shutdown(); }

std::expected<std::shared_ptr<MdnsResponder>, std::string> MdnsResponder::start(const std::string& host_name) {
  install_avahi_log();
  // Checked before any thread starts, so a bad name fails at once.
  if (host_name.find('\0') != std::string::npos) return std::unexpected(avahi_error_text(AVAHI_ERR_INVALID_HOST_NAME));
  // Nonblocking, so drain's read never blocks on a zero counter.
  base::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected("mDNS responder could not start: " + base::errno_text(errno));
  auto waker = std::make_shared<EventFdWaker>(std::move(fd));
  auto [tx, rx] = base::unbounded_channel<Request>();
  auto alive = std::make_shared<std::atomic<bool>>(true);

  auto thread = base::start_and_await_ready(
      "pordavix-mdns", 0,
      [rx = std::move(rx), waker, alive, host_name](base::OneshotSender<base::ReadyReport> started) mutable {
        {
          // Scoped so the loop and its Avahi objects are released before `alive` turns false.
          ResponderLoop loop(std::move(rx), waker, host_name);
          loop.run(std::move(started));
        }
        alive->store(false);
      });
  if (!thread) {
    // Failed carries the loop's own error text from run.
    switch (thread.error().kind) {
      case base::ThreadStartError::Kind::NotCreated:
        return std::unexpected(std::string("mDNS responder thread could not be started"));
      case base::ThreadStartError::Kind::EndedBeforeReady:
        return std::unexpected(std::string("mDNS responder ended before starting"));
      case base::ThreadStartError::Kind::Failed:
        return std::unexpected(std::move(thread.error().message));
    }
  }

  auto impl = std::make_unique<Impl>();
  impl->alive = alive;
  // The stop function gets its own copy of the sender before `tx` is moved on the next line; its
  // send result is ignored because the loop may already have ended.
  impl->thread = base::OwnedThread(std::move(*thread), [stop = tx] { (void)stop.send(ShutdownRequest{}); });
  impl->requests = std::move(tx);
  return std::shared_ptr<MdnsResponder>(new MdnsResponder(std::move(impl)));
}

// Blocks for up to 5 seconds. A timeout gives "did not answer", but the loop may still complete
// the publish afterwards; any other failure to receive reads as not running.
std::expected<void, std::string> MdnsResponder::register_service(const ServiceAnnouncement& service) {
  auto [tx, rx] = base::oneshot<std::expected<void, std::string>>();
  if (!impl_->requests.send(RegisterRequest{service, std::move(tx)})) {
    return std::unexpected(std::string("mDNS responder is not running"));
  }
  auto r = rx.recv_until(std::chrono::steady_clock::now() + REGISTER_WAIT);
  if (!r) {
    return std::unexpected(std::string(r.error() == base::RecvError::Timeout ? "mDNS responder did not answer"
                                                                              : "mDNS responder is not running"));
  }
  return *r;
}

MdnsResponder::UnregisterOutcome MdnsResponder::unregister_service(const std::string& full_name,
                                                                   std::chrono::milliseconds wait) {
  auto [tx, rx] = base::oneshot<UnregisterOutcome>();
  // A failed send means the loop is gone.
  if (!impl_->requests.send(UnregisterRequest{full_name, std::move(tx)})) return UnregisterOutcome::Gone;
  auto r = rx.recv_until(std::chrono::steady_clock::now() + wait);
  if (r) return *r;
  return r.error() == base::RecvError::Timeout ? UnregisterOutcome::TimedOut : UnregisterOutcome::Gone;
}

void MdnsResponder::shutdown() {
  if (impl_) impl_->thread.stop_and_join();
}

bool MdnsResponder::running() const { return impl_ && impl_->alive->load(); }

// ---------------------------------------------------------------------------------------------
// Registration

DiscoveryRegistration& DiscoveryRegistration::operator=(DiscoveryRegistration&& o) noexcept {
  // Withdraws this registration before taking over the other's; a self-move does nothing.
  if (this != &o) {
    if (responder) stop_advertising(*this);
    responder = std::move(o.responder);
    full_name = std::move(o.full_name);
  }
  return *this;
}

DiscoveryRegistration::~DiscoveryRegistration() {
  if (responder) stop_advertising(*this);
}

// Every call starts a responder thread of its own.
std::expected<DiscoveryRegistration, std::string> advertise_service(std::string_view computer_name,
                                                                    std::uint16_t port, std::string_view device_id) {
  const ServiceAnnouncement service = build_service_announcement(computer_name, port, device_id);
  auto responder = MdnsResponder::start(service.host_name);
  if (!responder) return std::unexpected(responder.error());
  if (auto r = (*responder)->register_service(service); !r) return std::unexpected(r.error());
  return DiscoveryRegistration(std::move(*responder), service.full_name());
}

// Waits at most STOP_ADVERTISING_WAIT and ignores the outcome; the responder's thread ends when
// its last reference is dropped and its destructor shuts it down.
void stop_advertising(const DiscoveryRegistration& registration) {
  if (!registration.responder) return;
  (void)registration.responder->unregister_service(registration.full_name, STOP_ADVERTISING_WAIT);
}

}  // namespace pordavix::core
