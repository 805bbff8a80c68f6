// The entry of Kestrine: one of the self-check modes, each printing JSON
// lines and ending the process, or the menu-bar app.
#include <string>
#include <utility>
#include <vector>

#include "mac/app/cli.h"
#include "mac/app/hub.h"
#include "mac/app/hub_probes.h"
#include "mac/app/idle.h"
#include "mac/app/overlay.h"
#include "mac/app/probes.h"
#include "mac/app/self_check.h"
#include "mac/app/setup_window.h"
#include "mac/app/signin_callback.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/open_urls.h"
#include "mac/platform/probes.h"

int main(int argc, char** argv) {
  using namespace kst::mac;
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
  // The menu-bar app: of it, this build has the picker's accessibility,
  // pick data and capture services, which answer the harness's probes, the
  // overlay, the hub link and the sign-in callback.
  AddPickingProbes();
  Overlay::Shared().Start();
  Hub& hub = Hub::Shared();
  hub.hooks.hide_pill = [] { Overlay::Shared().HidePill(); };
  // The drawer is not part of this build: what it would be handed goes to
  // a watching harness instead.
  hub.hooks.drawer_show = [](const kst::js::Object& message) {
    platform::Report("drawerShow", message);
  };
  hub.hooks.drawer_emit = [](const kst::js::Object& message) {
    platform::Report("drawerEmit", message);
  };
  SignInCallback::Shared().deps().drawer_show = hub.hooks.drawer_show;
  platform::OnOpenURLs([](const std::vector<std::string>& urls) {
    SignInCallback::Shared().Open(urls);
  });
  AddHubProbes(hub);
  hub.Connect();
  platform::ServeMainQueue();
}
