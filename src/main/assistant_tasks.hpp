#pragma once
// The assistant's running tasks as the account keeper sees them: an account switch (and
// quitting) tells every running agent task to stop; each removes its own record once its
// child is gone, so the next one never overlaps it.
#include "core/neighbours.hpp"
#include "dsh_runtime/dsh_tasks.hpp"

namespace qel {

class AssistantTasks final : public AiService {
 public:
  void cancel_account_tasks() override { dsh_.cancel_all(); }
  DshTasks& dsh() { return dsh_; }

 private:
  DshTasks dsh_;
};

}  // namespace qel
