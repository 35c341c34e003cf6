#pragma once
// Owners of the objects of Avahi's embeddable core: each releases its object with Avahi's own
// call when it goes. Header only; whoever includes it builds and links against avahi-core.
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/watch.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>

#include <memory>

#include "base/scoped_handle.hpp"

namespace pordavix::core {

using AvahiSimplePollPtr = std::unique_ptr<AvahiSimplePoll, base::ReleaseWith<avahi_simple_poll_free>>;
using AvahiServerPtr = std::unique_ptr<AvahiServer, base::ReleaseWith<avahi_server_free>>;
using AvahiEntryGroupPtr = std::unique_ptr<AvahiSEntryGroup, base::ReleaseWith<avahi_s_entry_group_free>>;
using AvahiStringListPtr = std::unique_ptr<AvahiStringList, base::ReleaseWith<avahi_string_list_free>>;
// A text that Avahi allocated for the caller.
using AvahiTextPtr = std::unique_ptr<char, base::ReleaseWith<avahi_free>>;

// Watches and timeouts are given back through the poll interface that made them.
struct AvahiWatchFree {
  const AvahiPoll* api = nullptr;
  void operator()(AvahiWatch* w) const noexcept { api->watch_free(w); }
};
using AvahiWatchPtr = std::unique_ptr<AvahiWatch, AvahiWatchFree>;
struct AvahiTimeoutFree {
  const AvahiPoll* api = nullptr;
  void operator()(AvahiTimeout* t) const noexcept { api->timeout_free(t); }
};
using AvahiTimeoutPtr = std::unique_ptr<AvahiTimeout, AvahiTimeoutFree>;

// A server configuration with Avahi's defaults; it owns the texts and lists it holds.
class AvahiServerConfigOwner {
 public:
  AvahiServerConfigOwner() { avahi_server_config_init(&config_); }
  ~AvahiServerConfigOwner() { avahi_server_config_free(&config_); }
  AvahiServerConfigOwner(const AvahiServerConfigOwner&) = delete;
  AvahiServerConfigOwner& operator=(const AvahiServerConfigOwner&) = delete;

  [[nodiscard]] AvahiServerConfig* get() noexcept { return &config_; }
  AvahiServerConfig* operator->() noexcept { return &config_; }
  // Holds a copy of name as the host name, in place of the one held.
  void set_host_name(const char* name) {
    avahi_free(config_.host_name);
    config_.host_name = avahi_strdup(name);
  }

 private:
  AvahiServerConfig config_{};
};

}  // namespace pordavix::core
