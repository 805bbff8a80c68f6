// The app's own App: the services it brings up, and how those services
// reach each other (the hub link's pushes, the drawer, the picker's
// chooser, the agent watch's toasts, the updater's drawer action), wired
// once before launching finishes.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "mac/app/app.h"
#include "mac/app/pages/module_panel.h"
#include "mac/app/pages/setup.h"
#include "mac/app/pages/setup_window.h"
#include "mac/app/picking/capture.h"
#include "mac/app/picking/overlay.h"
#include "mac/app/picking/picker.h"
#include "mac/app/picking/routes.h"
#include "mac/app/shell/agent_watch.h"
#include "mac/app/shell/cli.h"
#include "mac/app/shell/hub.h"
#include "mac/app/shell/idle.h"
#include "mac/app/shell/log.h"
#include "mac/app/shell/signin_callback.h"
#include "mac/app/shell/status_menu.h"
#include "mac/app/shell/updater.h"
#include "mac/app/voice/narration.h"
#include "mac/app/voice/recorder.h"
#include "mac/platform/accessibility.h"
#include "mac/platform/apps.h"
#include "mac/platform/bundle.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/open_urls.h"
#include "mac/platform/screen_capture.h"
#include "mac/platform/workspace.h"

namespace kst::mac {
namespace {

void ShowSetupWindow() { SetupWindow::Shared().Show(); }
bool SetupWindowVisible() { return SetupWindow::Shared().visible(); }

// How the services reach each other. Nothing here starts anything.
void Wire() {
  // The lambdas below call Shared() when they run, not now, so wiring does not touch a service
  // that is named only inside one.
  Hub& hub = Hub::Shared();
  hub.hooks.hide_pill = [] { Overlay::Shared().HidePill(); };
  // The narration in progress; the picker's chords begin and end it
  // through Narration::Begin and Narration::EndCurrent.
  hub.hooks.narrating = [] { return Narration::current() != nullptr; };
  hub.hooks.setup_mark = [](const std::string& key) { Setup::Mark(key, true); };
  // Set before SignInCallback takes its copy further down; a copy taken earlier would not hold
  // this lambda.
  hub.hooks.drawer_show = [](const js::Object& message) {
    ModulePanel::Shared().Show(message);
  };
  hub.hooks.drawer_emit = [](const js::Object& message) {
    ModulePanel::Shared().Emit(message);
  };

  // The sources are functions rather than values, so each question is answered from the state at
  // the time it is asked.
  Idle::Sources idle;
  idle.drawer_open = [] { return ModulePanel::Shared().visible(); };
  idle.setup_open = SetupWindowVisible;
  // Compares with kOff instead of naming the active modes, so a mode added later counts as picking
  // too.
  idle.picking = [] {
    return Picker::Shared().Snapshot().mode != Picker::Mode::kOff;
  };
  idle.picks_in_flight = [] {
    return static_cast<int64_t>(Hub::Shared().PendingPicks());
  };
  Idle::SetSources(std::move(idle));

  // The drawer is handed over before the URL handler is registered, so an incoming URL finds it in
  // place.
  SignInCallback::Shared().deps().drawer_show = hub.hooks.drawer_show;
  platform::OnOpenURLs([](const std::vector<std::string>& urls) {
    SignInCallback::Shared().Open(urls);
  });

  // The picker: Shift+Option+S toggles the drawer, which also asks which
  // session a pick goes to when no route tells.
  Picker& picker = Picker::Shared();
  picker.deps().toggle_drawer = [] { ModulePanel::Shared().Toggle(); };
  // `done` is moved on to the drawer. Its argument is optional, so whoever passes it must handle
  // an empty answer.
  picker.deps().choose =
      [](const std::string& title, const std::optional<std::string>& icon,
         std::function<void(std::optional<std::string>)> done) {
        ModulePanel::Shared().Choose(title, icon, std::move(done));
      };
  picker.deps().app_icon = AppIcon::Of;

  AgentWatch::Ui ui;
  ui.toast = [](const js::Object& spec, double seconds) {
    Overlay::Shared().Toast(spec, std::nullopt, seconds);
  };
  ui.emit = [](const js::Object& event) { ModulePanel::Shared().Emit(event); };
  ui.setup_due = Setup::Due;
  ui.setup_shown = SetupWindowVisible;
  AgentWatch::Shared().SetUi(std::move(ui));

  Updater::Drawer drawer;
  // Actions are keyed by name: registering a name twice keeps the later action.
  drawer.register_action = [](const std::string& name,
                              HostPage::Action action) {
    ModulePanel::Shared().actions[name] = std::move(action);
  };
  drawer.hide = [] { ModulePanel::Shared().Hide(false); };
  Updater::Shared().SetDrawer(std::move(drawer));
}

// Fills the table through which App reaches the system and the services. Building it calls none of
// them: free functions go in directly, and calls on a shared object are wrapped in a lambda that
// fetches the object when run. A test can hand App a table of its own instead.
App::Hooks AppHooks() {
  App::Hooks h;
  h.make_item = platform::MakeStatusItem;
  h.set_image = platform::SetStatusImage;
  h.set_symbol = platform::SetStatusSymbol;
  h.set_action = platform::SetStatusAction;
  h.set_menu = platform::SetStatusMenu;
  h.set_main_menu = platform::SetMainMenu;
  h.has_button = platform::HasStatusButton;
  h.set_disabled = platform::SetStatusAppearsDisabled;
  h.pop_up_menu = platform::PopUpStatusMenu;
  h.mark_svg = [] { return MarkSvg(platform::ResourcePath()); };

  h.overlay_start = [] { Overlay::Shared().Start(); };
  h.set_hub_change = [](std::function<void()> changed) {
    // Assigns the hub's one callback, so a second call would replace the first listener.
    Hub::Shared().on_change = std::move(changed);
  };
  h.register_cli = [] { CLI::Shared().RegisterAtLaunch(); };
  h.agent_watch_start = [] { AgentWatch::Shared().Start(); };
  h.hub_connect = [] { Hub::Shared().Connect(); };
  h.drawer_has_panel = [] { return ModulePanel::Shared().panel() != nullptr; };
  h.drawer_build = [] { ModulePanel::Shared().Build(); };
  h.updater_start = [] { Updater::Shared().Start(); };
  h.setup_due = Setup::Due;
  // The result matters to App: while it is false, the permission retry keeps going.
  h.picker_start = [] { return Picker::Shared().Start(); };
  h.capture_ask = Capture::Ask;
  h.capture_warm_up = Capture::WarmUp;
  h.recorder_prepare = [] { Recorder::Shared().Prepare(); };

  // This only reads the permission; the system's prompt goes through `prompt_accessibility`, so
  // App can check without raising a dialog.
  h.trusted = platform::AXProcessTrusted;
  h.prompt_accessibility = [] { platform::AXProcessTrustedWithPrompt(); };
  h.screen_recording = platform::PreflightScreenCaptureAccess;
  h.mic = platform::AudioAuthorization;

  h.hub_connected = [] { return Hub::Shared().connected(); };
  h.hub_sessions = [] { return Hub::Shared().sessions(); };
  h.hub_browsers = [] { return Hub::Shared().browsers(); };
  // Copies the picker's answer into App's own struct, both fields from one TapState() call so that
  // they agree.
  h.picker_state = [] {
    const Picker::Tapping t = Picker::Shared().TapState();
    return App::Tapping{t.tap, t.keys};
  };

  // Binds the value to true, so App can set a mark through this hook but not clear one.
  h.setup_mark = [](const std::string& key) { Setup::Mark(key, true); };
  h.setup_marked = Setup::Marked;
  h.setup_show = ShowSetupWindow;
  h.setup_visible = SetupWindowVisible;
  // Passes on only whether there is a point to resume at, not which one.
  h.setup_resume_pending = [] { return Setup::ResumeAt().has_value(); };
  h.spawn = Setup::Spawn;
  h.open_again = Setup::OpenAgain;
  h.grant_accessibility = Setup::GrantAccessibility;
  // The callback is empty because nothing here waits for the answer; the menu reads `mic` afresh
  // on its next opening.
  h.grant_mic = [] { Setup::GrantMic([] {}); };

  h.drawer_emit = [](const js::Object& event) {
    ModulePanel::Shared().Emit(event);
  };
  h.drawer_show = [](const js::Object& message) {
    ModulePanel::Shared().Show(message);
  };
  h.drawer_toggle = [] { ModulePanel::Shared().Toggle(); };

  h.used = Idle::Use;
  h.routes = Routes::All;
  h.app_name = platform::ApplicationDisplayName;
  h.routes_forget = Routes::Forget;
  h.open_url = platform::OpenURL;
  h.updater_check = [] { Updater::Shared().Check(); };
  h.terminate = platform::Terminate;

  h.quit_sender = platform::CurrentAppleEventSender;
  // Empty in two cases: no running app has this pid, or the app has no bundle id.
  h.bundle_of = [](pid_t pid) -> std::optional<std::string> {
    auto app = platform::RunningApplication(pid);
    return app ? app->bundle_id : std::nullopt;
  };
  h.log = [](std::string_view line) { Log(line); };
  h.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
    platform::OnMainAfter(delay, std::move(task));
  };
  return h;
}

}  // namespace

// The first call runs the initializer and later ones return the same object; C++ runs it once even
// with several threads calling. Wire() comes first, so the services are connected before App
// exists to start them. Nothing that Wire() or AppHooks() calls may come back to App::Shared(),
// since re-entering an initializer that is still running is undefined. The object is never
// deleted, so no destructor runs at exit while a service might still call into it.
App& App::Shared() {
  static App* app = [] {
    Wire();
    return new App(AppHooks());  // lives as long as the process
  }();
  return *app;
}

}  // namespace kst::mac
