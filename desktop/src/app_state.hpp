#pragma once
// State registered with the desktop shell: a single instance that lives as long as the process,
// fetched by type from commands, the start-up hook, background tasks and the exit handler.
//
// When taking more than one lock, go `auth` -> `agent` -> agent configuration. The main thread
// blocks on `agent` only inside the start-up hook; at exit it merely try-locks.
#include <atomic>
#include <cstdint>
#include <optional>

#include "base/async_mutex.hpp"
#include "core/agent.hpp"
#include "desktop/src/auth/auth_state.hpp"
#include "desktop/src/auth/current_account.hpp"

namespace pordavix::desktop {

struct AppState {
  explicit AppState(AuthState auth_state, bool configured)
      : auth(std::move(auth_state)), login_configured(configured) {}

  // The running phone link agent; stored once by the start-up hook.
  base::AsyncMutex<std::optional<core::AgentHandle>> agent;
  base::AsyncMutex<AuthState> auth;
  std::atomic<std::uint64_t> login_generation{0};  // changed only by atomic increments
  const bool login_configured;                     // an API base address was found at start
  CurrentAccount account;                          // its own leaf lock, after any of the above
};

}  // namespace pordavix::desktop
