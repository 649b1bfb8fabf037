/*
 * Both halves of a pair share one Cell: the sender changes its flags under the mutex, then wakes
 * waiters through both the condition variable and the wakeup handle.
 */
#include "ai_support/ai_support.hpp"

namespace qel {

std::pair<CancelSignal::Sender, CancelSignal::Receiver> CancelSignal::create() {
  auto cell = std::make_shared<Cell>();
  return {Sender(cell), Receiver(cell)};
}

CancelSignal::Sender::~Sender() {
  // A moved-from sender holds no cell, so destroying it does not mark the signal closed.
  if (!cell_) return;
  {
    std::lock_guard lock(cell_->mutex);
    cell_->closed = true;
  }
  cell_->changed.notify_all();
  cell_->wakeup.notify();
}

void CancelSignal::Sender::set() {
  {
    std::lock_guard lock(cell_->mutex);
    cell_->value = true;
  }
  cell_->changed.notify_all();
  cell_->wakeup.notify();
}

bool CancelSignal::Sender::value() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value;
}

bool CancelSignal::Receiver::value() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value;
}

bool CancelSignal::Receiver::raised() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value || cell_->closed;
}

}  // namespace qel
