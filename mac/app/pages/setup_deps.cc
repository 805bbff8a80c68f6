// The app's own services behind onboarding.
#include "mac/app/pages/setup.h"
#include "mac/app/picking/hotkeys.h"
#include "mac/app/picking/picker_chords.h"
#include "mac/app/shell/hub.h"
#include "mac/app/shell/log.h"
#include "mac/app/voice/recorder.h"
#include "mac/platform/accessibility.h"
#include "mac/platform/bundle.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/programs.h"
#include "mac/platform/screen_capture.h"
#include "mac/platform/status_item.h"
#include "mac/platform/status_tip.h"
#include "mac/platform/system.h"
#include "mac/platform/window_list.h"
#include "mac/platform/workspace.h"

namespace kst::mac {
namespace {

Setup::Deps SetupAppDeps() {
  Setup::Deps d;
  d.accessibility = platform::AXProcessTrusted;
  d.screen = platform::PreflightScreenCaptureAccess;
  d.mic = platform::AudioAuthorization;
  d.ask_mic = Recorder::Ask;
  d.prepare_mic = [] { Recorder::Shared().Prepare(); };
  d.prompt_accessibility = [] { platform::AXProcessTrustedWithPrompt(); };
  d.open_url = platform::OpenURL;
  d.sessions = [] { return Hub::Shared().sessions(); };
  d.browsers = [] { return Hub::Shared().browsers(); };
  d.installed = platform::ApplicationInstalled;
  d.listing = platform::ProcessListing;
  d.named_window = [] {
    const auto windows = platform::OnScreenWindows();
    return windows &&
           Setup::AnotherNamedWindow(*windows, platform::ProcessId());
  };
  d.start = platform::Spawn;
  d.dot = platform::SetStatusDot;
  d.tip = [](const std::string& title, const std::string& text,
             std::chrono::milliseconds close_after) {
    (void)platform::ShowStatusTip(title, text, close_after);
  };
  d.chords = [] {
    const Hotkeys keys = PickerChords::Get();
    return std::make_pair(Hotkeys::Format(keys.pick),
                          Hotkeys::Format(keys.narrate));
  };
  d.bundle_path = [] {
    // Kestrine.app/Contents/Resources → Kestrine.app
    std::string path = platform::ResourcePath();
    for (int i = 0; i < 2 && !path.empty(); ++i) {
      const size_t slash = path.rfind('/');
      path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
    return path;
  };
  d.pid = platform::ProcessId;
  d.now = [] { return Setup::Clock::now(); };
  d.in_background = [](std::function<void()> task) {
    platform::InBackground(std::move(task));
  };
  d.on_main = [](std::function<void()> task) {
    platform::OnMain(std::move(task));
  };
  d.log = [](std::string_view message) { Log(message); };
  return d;
}

}  // namespace

Setup::Deps& Setup::deps() {
  static auto* deps = new Deps(SetupAppDeps());
  return *deps;
}

}  // namespace kst::mac
