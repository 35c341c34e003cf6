#pragma once
// What the phone port's admission counts of a connection, for tests that order every step of
// their connections themselves.
#include <algorithm>
#include <string>

#include "core/server/agent_shared.hpp"
#include "core/server/limits.hpp"

namespace pordavix::test {

// Whether the server counts a connection of `peer` that has come at least as far as `p`.
inline bool counts_connection(core::AgentShared& shared, const std::string& peer, core::Progress p) {
  auto table = shared.peers.lock();
  return std::ranges::any_of(table->slots,
                             [&](const auto& slot) { return slot.second.peer == peer && slot.second.progress >= p; });
}

}  // namespace pordavix::test
