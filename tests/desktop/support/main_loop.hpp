#pragma once
// Waiting on the GTK main thread: the main loop runs (nested) between looks, so that the shell's
// callbacks, the page's replies and the window's signals arrive while a test waits for them.
#include <glib.h>

#include <chrono>
#include <utility>

#include "support/wait.hpp"

namespace pordavix::desktop::test_support {

// Whether `pred` came true within `limit` while the main loop ran.
template <class Pred>
[[nodiscard]] bool pump_until(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // A ticking source wakes the loop's blocking iteration, so the limit is looked at even when
  // nothing else happens.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const bool ok =
      pordavix::test::wait_until(std::forward<Pred>(pred), limit, [] { g_main_context_iteration(nullptr, TRUE); });
  g_source_remove(tick);
  return ok;
}

}  // namespace pordavix::desktop::test_support
