/*
 * Takes the thread that owns GLib's default main context as the main one; while no thread owns it,
 * on_main_thread() is false everywhere.
 */
#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include "shell/gtk/glib_post.hpp"
#include "shell/main_thread_step.hpp"

namespace qel::shell {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_to_main(std::function<void()> fn) { post_to_glib_main(std::move(fn)); }

bool run_on_main_and_wait(const std::function<void()>& step) {
  return run_posted_and_wait(on_main_thread(), post_to_main, step);
}

}  // namespace qel::shell
