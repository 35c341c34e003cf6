#pragma once
// The desktop shell's managed state, one value for the life of the process, reached by type
// from the commands, the start-up hook, the background tasks and the exit handler.
//
// Lock order wherever several are held: `auth`, then `agent`, then the agent's configuration.
// The main thread waits for `agent` only in the start-up hook and only tries the locks at exit.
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
