#include "main/quit_hooks.hpp"

namespace qel {

shell::QuitHooks quit_hooks_for(const Neighbours& neighbours) {
  return shell::QuitHooks{[probe = neighbours.game_directory] {
                            if (probe) probe->cancel_own_directory_probe();
                          },
                          [local = neighbours.ai_local] {
                            if (local) local->revoke_local_authorization();
                          },
                          [ai = neighbours.ai] {
                            if (ai) ai->cancel_account_tasks();
                          }};
}

}  // namespace qel
