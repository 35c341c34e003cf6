/*
 * Maps OpenProcess, WaitForSingleObject and GetExitCodeProcess onto a pidfd, which becomes
 * readable when the process ends. open_process checks the id, opens the pidfd and stores the
 * requested rights. The rights decide whether the later calls may wait or query; the wait polls
 * the pidfd until the deadline, and the exit-code query uses a zero-timeout poll, then reads the
 * code only from the exit-code channel. The pidfd closes with the handle.
 */
#include "platform/system/process_control.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/system/exit_code.hpp"

namespace pordavix::platform {
namespace {

constexpr std::int32_t kInvalidParameter = static_cast<std::int32_t>(0x80070057u);
constexpr std::int32_t kInvalidHandle = static_cast<std::int32_t>(0x80070006u);

// A process that is gone (ESRCH) reports as an invalid parameter, as OpenProcess does.
PlatformError error_of(int err) {
  switch (err) {
    case EPERM:
    case EACCES: return hresult_error(E_ACCESSDENIED_HR);
    case ESRCH:
    case EINVAL: return hresult_error(kInvalidParameter);
    default: return PlatformError{E_FAIL_HR, std::strerror(err)};
  }
}

constexpr std::uint32_t kQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

bool has_ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

PlatformResult<ProcessHandle> open_process(std::uint32_t desired_access, std::uint32_t process_id) {
  // Ids above INT32_MAX cannot be a pid_t.
  if (process_id == 0 || process_id > static_cast<std::uint32_t>(INT32_MAX)) return std::unexpected(error_of(EINVAL));
  // A pidfd is close-on-exec from the start. (The C library's declaration of pidfd_open lacks
  // C linkage in this release, hence the system call.)
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0U)));
  if (!fd) return std::unexpected(error_of(errno));
  ProcessHandle handle(std::move(fd), process_id, desired_access);
  // The process that handed us its channel is our parent while it lives; once it has ended its
  // id may already name another process.
  if (exit_code_channel::inherited_from(process_id) && ::getppid() != static_cast<pid_t>(process_id))
    return std::unexpected(error_of(ESRCH));
  return handle;
}

std::uint32_t wait_for_single_object(const ProcessHandle& process, std::uint32_t milliseconds) {
  if (!process.valid() || (process.access_ & SYNCHRONIZE) == 0) return WAIT_FAILED;
  // One deadline for all rounds, so EINTR retries do not stretch the wait; with INFINITE it is
  // never read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      // Rounding up keeps 0.4 ms left from becoming a zero timeout and a busy loop; the value is
      // clamped to 0 through INT32_MAX.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left.count(), INT32_MAX)));
    }
    pollfd p{process.fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return WAIT_FAILED;
    if (ready == 1) return WAIT_OBJECT_0;
    // A poll that returns early with nothing ready goes round again with the time still left.
    if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
  }
}

PlatformResult<std::uint32_t> get_exit_code_process(const ProcessHandle& process) {
  if (!process.valid()) return std::unexpected(hresult_error(kInvalidHandle));
  // Either of the two query rights is enough.
  if ((process.access_ & kQueryRights) == 0) return std::unexpected(hresult_error(E_ACCESSDENIED_HR));
  // A zero-timeout poll: not yet readable means the process still runs.
  if (!has_ended(process.fd_.get())) return STILL_ACTIVE;
  if (exit_code_channel::inherited_from(process.pid_)) {
    if (auto code = exit_code_channel::inherited_code()) return *code;
  }
  // Reached for any process other than the one that handed over the channel, and when the channel
  // holds no code.
  return std::unexpected(PlatformError{E_FAIL_HR, "the process ended without a readable exit code"});
}

}  // namespace pordavix::platform
