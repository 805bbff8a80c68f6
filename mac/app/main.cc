// The entry of Kestrine: one of the self-check modes, each printing JSON
// lines and ending the process, or the menu-bar app.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mac/app/cli.h"
#include "mac/app/hub.h"
#include "mac/app/hub_probes.h"
#include "mac/app/idle.h"
#include "mac/app/module_panel.h"
#include "mac/app/narration.h"
#include "mac/app/overlay.h"
#include "mac/app/picker.h"
#include "mac/app/probes.h"
#include "mac/app/self_check.h"
#include "mac/app/setup.h"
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
  // overlay, the hub link, the drawer and the sign-in callback.
  AddPickingProbes();
  Overlay::Shared().Start();
  Hub& hub = Hub::Shared();
  hub.hooks.hide_pill = [] { Overlay::Shared().HidePill(); };
  // The drawer: built at launch so that its page is loaded before it first
  // opens; the hub's pushes open it or reach its page, and its page hears
  // how the link is.
  ModulePanel& drawer = ModulePanel::Shared();
  drawer.Build();
  // The narration in progress; the picker's chords begin and end it
  // through Narration::Begin and Narration::EndCurrent.
  hub.hooks.narrating = [] { return Narration::current() != nullptr; };
  hub.hooks.setup_mark = [](const std::string& key) { Setup::Mark(key, true); };
  hub.hooks.drawer_show = [](const kst::js::Object& message) {
    ModulePanel::Shared().Show(message);
  };
  hub.hooks.drawer_emit = [](const kst::js::Object& message) {
    ModulePanel::Shared().Emit(message);
  };
  hub.on_change = [] {
    const Hub& h = Hub::Shared();
    ModulePanel::Shared().Emit(kst::js::NewObject(
        "type", "hub", "connected", h.connected(), "browsers",
        static_cast<double>(h.browsers())));
    // Onboarding's milestones follow what the hub reports.
    if (h.browsers() > 0) Setup::Mark("chrome", true);
    if (!h.sessions().empty()) Setup::Mark("agent", true);
  };
  Idle::Sources idle;
  idle.drawer_open = [] { return ModulePanel::Shared().visible(); };
  idle.setup_open = [] { return SetupWindow::Shared().visible(); };
  idle.picking = [] {
    return Picker::Shared().Snapshot().mode != Picker::Mode::kOff;
  };
  idle.picks_in_flight = [] {
    return static_cast<int64_t>(Hub::Shared().PendingPicks());
  };
  Idle::SetSources(std::move(idle));
  SignInCallback::Shared().deps().drawer_show = hub.hooks.drawer_show;
  platform::OnOpenURLs([](const std::vector<std::string>& urls) {
    SignInCallback::Shared().Open(urls);
  });
  AddHubProbes(hub);
  hub.Connect();

  // The picker: Shift+Option+S toggles the drawer, which also asks which
  // session a pick goes to when no route tells.
  Picker& picker = Picker::Shared();
  picker.deps().toggle_drawer = [] { ModulePanel::Shared().Toggle(); };
  picker.deps().choose =
      [](const std::string& title, const std::optional<std::string>& icon,
         std::function<void(std::optional<std::string>)> done) {
        ModulePanel::Shared().Choose(title, icon, std::move(done));
      };
  picker.deps().app_icon = AppIcon::Of;
  // Whether setup is due, read once at launch.
  const bool setup_due = Setup::Due();
  // Until Accessibility is granted the tap cannot start: try every second.
  static std::function<void()> start_picker = [] {
    if (!Picker::Shared().Start()) {
      platform::OnMainAfter(std::chrono::seconds(1), start_picker);
    }
  };
  start_picker();
  // A first run: the setup window leads, half a second after launch.
  if (setup_due) {
    platform::OnMainAfter(std::chrono::milliseconds(500),
                          [] { SetupWindow::Shared().Show(); });
  }
  platform::ServeMainQueue();
}
