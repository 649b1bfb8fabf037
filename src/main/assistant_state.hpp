#pragma once
// The assistant's process-wide state: the agent runtime's tasks, the running answer stream's
// table and the chat history lock. As the account keeper's AiService, an account switch (and
// quitting) tells every running agent task and then every running stream to stop; each removes
// its own entry once it has stopped, so the next one never overlaps it.
#include <mutex>

#include "ai_commands/ai_stream.hpp"
#include "core/neighbours.hpp"
#include "dsh_runtime/dsh_tasks.hpp"

namespace qel {

class AssistantState final : public AiService {
 public:
  // Tasks before streams: a task stopped first asks for no new answer while its stream ends.
  void cancel_account_tasks() override {
    dsh_.cancel_all();
    streams_.cancel_all();
  }

  DshTasks& dsh() { return dsh_; }
  AiStreamRequests& streams() { return streams_; }
  std::mutex& history_lock() { return history_lock_; }

 private:
  DshTasks dsh_;
  AiStreamRequests streams_;
  std::mutex history_lock_;
};

}  // namespace qel
