/*
 * Runs a callable on a joinable pthread of the requested stack size and blocks until it ends, so
 * the callable can be handed over by pointer without a copy.
 */
#include "platform/stack_thread.hpp"

#include <pthread.h>

namespace qel::platform {

namespace {

void* entry(void* arg) {
  // An exception that left a thread's start function would terminate the process.
  try {
    (*static_cast<const std::function<void()>*>(arg))();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(const std::function<void()>& fn, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  const bool created = sized && pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace qel::platform
