#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <future>
#include <memory>

#include "shell/gtk/glib_post.hpp"

namespace qel::shell {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_to_main(std::function<void()> fn) { post_to_glib_main(std::move(fn)); }

bool run_on_main_and_wait(const std::function<void()>& step) {
  if (on_main_thread()) {
    step();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  post_to_main([step, done] {
    step();
    done->set_value();
  });
  try {
    fut.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace qel::shell
