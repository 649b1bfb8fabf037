/*
 * Turns an eventfd counter into a signal: notify() adds one, and a single drain() resets it
 * however many notifications came before.
 */
#include "platform/wakeup.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace qel::platform {

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw std::bad_alloc();
}

void Wakeup::notify() {
  std::uint64_t one = 1;
  // A full counter refuses the write, but the descriptor is then readable already.
  ssize_t ignored = write(fd_.fd(), &one, sizeof one);
  (void)ignored;
}

void Wakeup::drain() {
  std::uint64_t value;
  ssize_t ignored = read(fd_.fd(), &value, sizeof value);
  (void)ignored;
}

}  // namespace qel::platform
