// The app's own services behind onboarding. The tip under the menu-bar
// icon, which this build cannot show, is reported to a watching harness
// instead.
#include "base/subprocess.h"
#include "mac/app/picking/hotkeys.h"
#include "mac/app/shell/hub.h"
#include "mac/app/shell/log.h"
#include "mac/app/picking/picker_chords.h"
#include "mac/app/voice/recorder.h"
#include "mac/app/pages/setup.h"
#include "mac/app/shell/text.h"
#include "mac/platform/accessibility.h"
#include "mac/platform/bundle.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/probes.h"
#include "mac/platform/screen_capture.h"
#include "mac/platform/status_item.h"
#include "mac/platform/workspace.h"

namespace kst::mac {
namespace {

std::string Listing() {
  RunOptions options;
  options.argv = {"/bin/ps", "-axo", "args="};
  options.capture_err = false;
  auto result = RunProcess(options);
  if (!result) return "";
  // Text that is not UTF-8 counts as none.
  return IsUtf8(result->out) ? result->out : "";
}

Setup::Deps AppDeps() {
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
  d.listing = Listing;
  // This build's window list carries no window names, so a switch turned
  // on before a relaunch is not seen.
  d.named_window = [] { return false; };
  d.start = [](const std::string& path, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.argv = {path};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.in = options.out = options.err = Stdio::Null();
    options.group = ProcessOptions::Group::kNewSession;
    auto child = Subprocess::Start(options);
    if (!child) return;
    // Reaped in the background, so no zombie is left; never waited on here.
    auto owned = std::make_shared<Subprocess>(std::move(*child));
    platform::InBackground([owned] { owned->Wait(); });
  };
  d.dot = platform::SetStatusDot;
  d.tip = [](const js::Object& tip) { platform::Report("tip", tip); };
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
  d.now = [] { return Setup::Clock::now(); };
  d.in_background = [](std::function<void()> task) {
    platform::InBackground(std::move(task));
  };
  d.on_main = [](std::function<void()> task) { platform::OnMain(std::move(task)); };
  d.log = [](std::string_view message) { Log(message); };
  return d;
}

}  // namespace

Setup::Deps& Setup::deps() {
  static auto* deps = new Deps(AppDeps());
  return *deps;
}

}  // namespace kst::mac
