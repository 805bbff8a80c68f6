#include "mac/app/entry.h"

#include <string>
#include <utility>
#include <vector>

#include "mac/app/app.h"
#include "mac/app/pages/setup_window.h"
#include "mac/app/shell/cli.h"
#include "mac/app/shell/idle.h"
#include "mac/app/shell/self_check.h"
#include "mac/platform/application.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/titled_window.h"

namespace kst::mac {

int KestrineMain(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Whole arguments, anywhere in the list; the first mode named below wins.
  auto has = [&](const std::string& arg) {
    for (const std::string& a : args) {
      if (a == arg) return true;
    }
    return false;
  };
  if (has("--self-check-idle")) Idle::SelfCheck();
  if (has("--self-check-setup-target")) SetupTarget::SelfCheck();
  if (has("--self-check")) {
    SelfCheckOptions options;
    options.keep_hub = has("--keep-hub");
    options.connect = has("--connect");
    options.socket = CLI::ProcessHome() + "/hub.sock";
    StartSelfCheck(CLI::Shared(), std::move(options));
    platform::ServeMainQueue();
  }
  // The menu-bar app: no Dock icon, no menu bar of its own.
  App& delegate = App::Shared();
  platform::SetActivationPolicy(platform::ActivationPolicy::kAccessory);
  platform::RunApplication(delegate);
}

}  // namespace kst::mac
