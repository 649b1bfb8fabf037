#pragma once
// Runs the default main loop until a test's condition holds, with a deadline.
#include <glib.h>

namespace qel::test {

// Runs the main loop until `done` holds, for at most `limit_ms`. The loop sleeps until its next
// event; a tick every 100 ms looks again at what no event announces (a hover's query, a window
// mapped elsewhere).
template <typename F>
bool spin_until(F done, int limit_ms) {
  bool late = false;
  const guint deadline = g_timeout_add(
      limit_ms,
      +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  const guint tick = g_timeout_add(
      100, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!late) g_source_remove(deadline);
  return done();
}

}  // namespace qel::test
