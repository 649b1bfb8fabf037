#include "ai_support/ai_support.hpp"

#include <cctype>

namespace qel {

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::pair<CancelSignal::Sender, CancelSignal::Receiver> CancelSignal::create() {
  auto cell = std::make_shared<Cell>();
  return {Sender(cell), Receiver(cell)};
}

CancelSignal::Sender::~Sender() {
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
