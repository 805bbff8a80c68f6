// The app's own services behind narrations.
#include "mac/app/pages/setup_window.h"
#include "mac/app/picking/ax.h"
#include "mac/app/picking/hotkeys.h"
#include "mac/app/picking/overlay.h"
#include "mac/app/picking/picker_chords.h"
#include "mac/app/picking/routes.h"
#include "mac/app/shell/hub.h"
#include "mac/app/shell/log.h"
#include "mac/app/voice/narration.h"
#include "mac/app/voice/recorder.h"
#include "mac/platform/apps.h"
#include "mac/platform/audio.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/pasteboard.h"

namespace kst::mac {
namespace {

Narration::Deps NarrationAppDeps() {
  Narration::Deps d;
  d.request = [](const std::string& op, const js::Object& params,
                 Narration::Completion done) {
    Hub::Shared().Request(op, params, std::move(done));
  };
  d.toast = [](const js::Object& spec, std::optional<double> seconds) {
    Overlay::Shared().Toast(spec, std::nullopt, seconds);
  };
  d.wave = [](bool thinking) {
    Overlay::Shared().thinking = thinking;
    Overlay::Shared().StartWave();
  };
  d.hide_pill = [] { Overlay::Shared().HidePill(); };
  d.transcribe = DeviceSpeech::Transcribe;
  d.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
    platform::OnMainAfter(delay, std::move(task));
  };
  d.now = [] { return Narration::Clock::now(); };
  d.copy = platform::SetPasteboardText;
  d.log = [](std::string_view message) { Log(message); };
  d.mic = [] {
    switch (platform::AudioAuthorization()) {
      case platform::AudioAuth::kNotDetermined:
        return Narration::Mic::kNotAsked;
      case platform::AudioAuth::kAuthorized:
        return Narration::Mic::kAllowed;
      default:
        return Narration::Mic::kRefused;
    }
  };
  d.ask_mic = Recorder::Ask;
  d.prepare_mic = [] { Recorder::Shared().Prepare(); };
  d.record = [](std::function<void(bool)> done) {
    Recorder::Shared().Start(std::move(done));
  };
  d.stop_record = [](std::function<void(std::string, double)> done) {
    Recorder::Shared().Stop(std::move(done));
  };
  d.over_setup = [] {
    return SetupWindow::Shared().visible() && SetupTarget::ContainsPointer();
  };
  d.emit_setup = [](const js::Object& event) {
    SetupWindow::Shared().Emit(event);
  };
  d.narrate_chord = [] { return Hotkeys::Format(PickerChords::Get().narrate); };
  d.front = [] {
    std::optional<platform::RunningApp> app = platform::FrontmostApplication();
    if (!app || !app->bundle_id) return js::NewObject();
    js::Object front = js::NewObject("bundleId", *app->bundle_id, "browser",
                                     IsChromiumBrowser(*app->bundle_id));
    const Hub& hub = Hub::Shared();
    if (auto owner = Routes::Owner(*app->bundle_id,
                                   {hub.sessions(), hub.everything()})) {
      front.Set("owner", owner->id);
    }
    return front;
  };
  return d;
}

}  // namespace

Narration::Deps& Narration::deps() {
  static auto* deps = new Deps(NarrationAppDeps());
  return *deps;
}

}  // namespace kst::mac
