#pragma once
// Time limits for the child processes of tests (X servers, session buses, Python peers, a second
// launch of the test executable): a child that hangs fails its test within its limit instead of
// holding the suite until CTest's.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>

#include "support/wait.hpp"

namespace pordavix::test {

// Waits up to `limit` for the child to end and reaps it; its wait status, or nothing when it
// still runs.
inline std::optional<int> wait_child_for(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> ended;
  // Done when it ended, or when it is not our child (any more).
  (void)wait_until(
      [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) ended = status;
        return r != 0;
      },
      limit, std::chrono::milliseconds(5));
  return ended;
}

// Asks the child to end (SIGTERM), gives it `grace`, then kills it (SIGKILL); always reaps it.
// Its wait status.
inline int stop_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  ::kill(pid, SIGTERM);
  if (auto status = wait_child_for(pid, grace)) return *status;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A wait status as a process's exit code: the code it exited with, or 128 + the signal that
// ended it; -1 for a child that had to be stopped.
inline int exit_code_of(std::optional<int> status) {
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

}  // namespace pordavix::test
