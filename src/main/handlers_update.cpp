// Page command of the self-update: update_install.
#include "main/dispatcher.hpp"
#include "main/quit_hooks.hpp"
#include "shell/facilities.hpp"
#include "shell/update_install.hpp"

namespace qel {

void register_update_handlers(CommandRegistry& registry) {
  (void)registry.add("update_install", [](CommandCall call) {
    update::InstallRequest request{call.args.text("tmpPath"), call.args.opt_text("expectVersion"),
                                   call.args.opt_text("expectSha256")};
    update::InstallEnv env = update::InstallEnv::system();
    env.data_dir = call.app.data_dir;
    env.gate = call.app.state.get_or_create<update::InstallGate>();
    nlohmann::json result = update::install_update(request, env);
    if (result.value("ok", false)) {
      // The script waits for this process to end: quit as the tray's quit item does.
      auto f = call.app.state.get<shell::ShellFacilities>();
      if (f && f->windows) {
        shell::quit_client(*f->windows, f->quit_hooks);
      } else {
        const shell::QuitHooks hooks = quit_hooks_for(call.app.neighbours);
        hooks.cancel_directory_probe();
        hooks.revoke_local_access();
        hooks.stop_assistant_tasks();
      }
    }
    std::move(call.resolver).resolve(std::move(result));
  });
}

}  // namespace qel
