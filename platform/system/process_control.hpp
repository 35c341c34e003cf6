#pragma once
// Process control as the Windows calls offer it: open a process by id (OpenProcess), wait for
// it to end (WaitForSingleObject) and read its exit code (GetExitCodeProcess); the handle is
// closed when it is dropped (CloseHandle).
//
// On this platform the handle is a pidfd (pidfd_open) and the wait a poll on it. The exit code
// comes from the exit-code channel (exit_code.hpp): a process can read the code of the process
// that started it and handed it its channel; for any other process, or a process that ended
// without writing its code (SIGKILL, the OOM killer), the code cannot be read.
#include <cstdint>
#include <utility>

#include "base/unique_fd.hpp"
#include "platform/common/platform_error.hpp"

namespace pordavix::platform {

inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t PROCESS_QUERY_INFORMATION = 0x00000400;
inline constexpr std::uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x00001000;

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0x00000000;
inline constexpr std::uint32_t WAIT_TIMEOUT = 0x00000102;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// The code GetExitCodeProcess reports for a process that still runs.
inline constexpr std::uint32_t STILL_ACTIVE = 259;

// An open process. Handles are never inherited by started processes.
class ProcessHandle {
 public:
  ProcessHandle() = default;

  [[nodiscard]] std::uint32_t process_id() const { return pid_; }
  [[nodiscard]] bool valid() const { return static_cast<bool>(fd_); }

 private:
  friend PlatformResult<ProcessHandle> open_process(std::uint32_t, std::uint32_t);
  friend std::uint32_t wait_for_single_object(const ProcessHandle&, std::uint32_t);
  friend PlatformResult<std::uint32_t> get_exit_code_process(const ProcessHandle&);
  ProcessHandle(base::UniqueFd fd, std::uint32_t pid, std::uint32_t access)
      : fd_(std::move(fd)), pid_(pid), access_(access) {}

  base::UniqueFd fd_;  // a pidfd
  std::uint32_t pid_ = 0;
  std::uint32_t access_ = 0;
};

// Opens the process with these access rights. Fails with ERROR_INVALID_PARAMETER for the id 0
// or a process that is gone (the process that handed this one its exit-code channel counts as
// gone once it has ended, even while its id still names a process), and with access denied.
[[nodiscard]] PlatformResult<ProcessHandle> open_process(std::uint32_t desired_access, std::uint32_t process_id);

// Waits until the process has ended or the time (milliseconds, or INFINITE) has passed:
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED (no SYNCHRONIZE right, an invalid handle).
[[nodiscard]] std::uint32_t wait_for_single_object(const ProcessHandle& process, std::uint32_t milliseconds);

// The process's exit code: STILL_ACTIVE while it runs; an error when the handle lacks a query
// right or the code cannot be read.
[[nodiscard]] PlatformResult<std::uint32_t> get_exit_code_process(const ProcessHandle& process);

}  // namespace pordavix::platform
