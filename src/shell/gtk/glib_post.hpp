#pragma once
// Handing work to the GLib main loop from any thread.
#include <functional>

#include <glib.h>

namespace qel::shell {

// Runs `fn` on the default main context's thread without waiting; dropped unrun (and freed)
// when the loop never gets to it.
inline void post_to_glib_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace qel::shell
