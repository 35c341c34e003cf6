#pragma once
// Exit codes as Windows keeps them: a full 32-bit code for every process, the code of the fault
// for a process that a fatal exception ended, readable by another process once it has ended.
//
// On this platform a process's status is told only to its parent and in 8 bits, so a process
// whose code others must read opens an exit-code channel at start (`begin_exit_code_reporting`):
// a pipe whose write end stays in this process (close-on-exec, so no child can keep it open)
// and whose read end every process started with `create_process` inherits at descriptor
// `kExitCodeChannelDescriptor`. The channel first carries a header naming the writer's process
// id, then the code of every exit:
//   - orderly exits write their code: `exit_process`, `exit()` and a return from `main`;
//   - fatal-signal handlers write the Windows code of the fault with async-signal-safe writes,
//     then let the signal end the process (the handler that was installed before, if any, runs
//     first);
//   - a process that vanishes without writing (SIGKILL, the OOM killer) leaves a channel that
//     ends without a code: its exit code cannot be read.
// The reading side is `get_exit_code_process` (process_control.hpp).
#include <cstdint>
#include <optional>

namespace pordavix::platform {

inline constexpr std::uint32_t STATUS_ACCESS_VIOLATION = 0xC0000005;
inline constexpr std::uint32_t STATUS_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr std::uint32_t STATUS_FLOAT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr std::uint32_t STATUS_FLOAT_INEXACT_RESULT = 0xC000008F;
inline constexpr std::uint32_t STATUS_FLOAT_INVALID_OPERATION = 0xC0000090;
inline constexpr std::uint32_t STATUS_FLOAT_OVERFLOW = 0xC0000091;
inline constexpr std::uint32_t STATUS_FLOAT_UNDERFLOW = 0xC0000093;
inline constexpr std::uint32_t STATUS_INTEGER_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr std::uint32_t STATUS_INTEGER_OVERFLOW = 0xC0000095;
inline constexpr std::uint32_t STATUS_HEAP_CORRUPTION = 0xC0000374;
// What the C runtime's abort() ends a process with.
inline constexpr std::uint32_t ABORT_EXIT_CODE = 3;

// The descriptor at which a started process finds its parent's exit-code channel.
inline constexpr int kExitCodeChannelDescriptor = 3;

// Opens this process's exit-code channel and installs the fatal-signal handlers (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) and an alternate signal stack for the calling thread, so
// that a stack overflow there is still reported. Call it once, early, on the main thread;
// later calls do nothing. Without a channel (it could not be opened) the process runs as
// usual and its code cannot be read.
void begin_exit_code_reporting();

// Ends the process at once with this code (ExitProcess): standard streams are flushed, the code
// is written to the channel, and the process ends without running exit handlers.
[[noreturn]] void exit_process(std::uint32_t code);

// The Windows code that the fatal-signal handler reports for this signal and siginfo code; for
// SIGABRT, the C library's abort message decides (the allocator's messages about a damaged heap
// give heap corruption, anything else abort()'s code). 0 for a signal that is not reported.
[[nodiscard]] std::uint32_t windows_code_of_signal(int signal, int si_code, const char* abort_message);

namespace exit_code_channel {
// The read end that started processes inherit (-1 when this process has no channel).
[[nodiscard]] int read_end_for_children();
// Takes over the channel inherited from the parent, once: marks it close-on-exec (so that it
// goes no further) and reads its header. True when it holds the exit code of `process_id`.
[[nodiscard]] bool inherited_from(std::uint32_t process_id);
// The last code that the inherited channel carries, once its writer has ended; nothing when
// it ended without one. Call only after `inherited_from` answered true.
[[nodiscard]] std::optional<std::uint32_t> inherited_code();
}  // namespace exit_code_channel

}  // namespace pordavix::platform
