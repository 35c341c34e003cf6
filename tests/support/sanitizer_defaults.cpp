// Sanitizer settings compiled into every test executable, so that they hold however the test is
// started (CTest, a debugger, by hand).

#define PORDAVIX_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used)) const char*

PORDAVIX_SANITIZER_HOOK __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }

PORDAVIX_SANITIZER_HOOK __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

PORDAVIX_SANITIZER_HOOK __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

// ThreadSanitizer does not model the standalone acquire fence that Asio's reference counts use
// before deleting a shared executor, so the last release on another thread looks like a race.
PORDAVIX_SANITIZER_HOOK __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}
