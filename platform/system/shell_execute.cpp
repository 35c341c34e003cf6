/*
 * Records each installer launch instead of running it, and lets tests read those records and force
 * launches to fail. shell_execute appends the call to one process-wide list and reads the failure
 * setting in the same locked step. Then, outside the lock, it writes the call as a JSON line to
 * the file named by the record switch. ShellExecuteDriver reads, clears and sets that same state
 * under the same mutex.
 */
#include "platform/system/shell_execute.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "platform/system/test_switches.hpp"

namespace pordavix::platform {
namespace {

struct Launches {
  std::mutex mutex;  // a leaf lock
  std::vector<ShellExecuteCall> calls;
  // While set, every shell_execute call fails with this Win32 code.
  std::optional<std::uint32_t> failure;
};

Launches& launches_state() {
  // A function-local static, so it is built on first use, and C++ makes that first use
  // thread-safe.
  static Launches state;
  return state;
}

void append_record(const ShellExecuteCall& call) {
  const auto path = test_switch(kShellExecuteRecordSwitch);
  // An unset or empty switch writes nothing. In builds without test switches, test_switch never
  // gives a value.
  if (!path || path->empty()) return;
  nlohmann::ordered_json line = {{"verb", call.verb},
                                 {"file", call.file},
                                 {"parameters", call.parameters},
                                 {"directory", call.directory ? nlohmann::ordered_json(*call.directory) : nullptr},
                                 {"show", call.show}};
  // dump(-1) writes one unindented line, and the replace handler puts replacement characters in
  // place of invalid UTF-8 instead of throwing.
  const auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // O_APPEND adds each record at the end. Mode 0600 applies only when the file is created.
  // Failures to open or write are ignored, and the launch result is unaffected.
  const base::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return;
  (void)base::write_all(fd.get(), text);
}

}  // namespace

PlatformResult<std::intptr_t> shell_execute(const ShellExecuteCall& call) {
  std::optional<std::uint32_t> failure;
  {
    auto& state = launches_state();
    std::lock_guard lock(state.mutex);
    state.calls.push_back(call);
    failure = state.failure;
  }
  // Runs after the lock is released, so file I/O never happens under the leaf lock.
  append_record(call);
  // This builds the HRESULT_FROM_WIN32 form: fail_with(5) gives 0x80070005.
  if (failure)
    return std::unexpected(PlatformError{static_cast<std::int32_t>(0x80070000u | (*failure & 0xFFFFu)),
                                         win32_message(*failure)});
  // A fixed value above 32, which callers read as a successful launch.
  return std::intptr_t{42};
}

}  // namespace pordavix::platform

namespace pordavix::platform::emulation {

std::vector<ShellExecuteCall> ShellExecuteDriver::launches() {
  auto& state = launches_state();
  std::lock_guard lock(state.mutex);
  // Returns a copy, so callers never see the list change under them.
  return state.calls;
}

void ShellExecuteDriver::clear() {
  auto& state = launches_state();
  std::lock_guard lock(state.mutex);
  // The failure setting is left as it is.
  state.calls.clear();
}

void ShellExecuteDriver::fail_with(std::optional<std::uint32_t> win32_error) {
  auto& state = launches_state();
  std::lock_guard lock(state.mutex);
  // nullopt turns forced failures off again.
  state.failure = win32_error;
}

}  // namespace pordavix::platform::emulation
