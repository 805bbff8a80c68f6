// The app's picker and the services it works with.
#include "mac/app/pages/setup.h"
#include "mac/app/pages/setup_window.h"
#include "mac/app/picking/capture.h"
#include "mac/app/picking/overlay.h"
#include "mac/app/picking/picker.h"
#include "mac/app/picking/picker_chords.h"
#include "mac/app/shell/hub.h"
#include "mac/app/shell/idle.h"
#include "mac/app/shell/log.h"
#include "mac/app/voice/narration.h"
#include "mac/platform/clock.h"

namespace kst::mac {

Picker& Picker::Shared() {
  static Picker* picker = [] {
    // Hit-tests, pick collection and inspect replies, one at a time.
    static auto* ax = new platform::SerialQueue("kestrine.ax");
    Deps d;
    d.on_main = platform::OnMain;
    d.on_ax = [](Task task) { ax->Async(std::move(task)); };
    d.on_ax_after = [](std::chrono::milliseconds delay, Task task) {
      platform::OnMainAfter(delay, [task = std::move(task)]() mutable {
        ax->Async(std::move(task));
      });
    };
    d.in_background = platform::InBackground;
    d.now_ms = [] {
      return std::chrono::duration<double, std::milli>(
                 platform::Now().time_since_epoch())
          .count();
    };
    d.ticks = [] { return std::chrono::steady_clock::now(); };
    d.log = [](std::string_view line) { Log(line); };
    d.used = Idle::Use;
    d.trusted = platform::AXProcessTrusted;
    d.make_tap = platform::CreateEventTap;
    d.keys = PickerChords::Get;
    d.narration_begin = Narration::Begin;
    d.narration_current = []() -> std::shared_ptr<NarrationRun> {
      return Narration::current();
    };
    d.narration_end = Narration::EndCurrent;
    d.setup_modifiers = [](ModifierFlags flags) {
      SetupWindow::Shared().Modifiers(flags);
    };
    d.over_setup = SetupTarget::Contains;
    d.setup_summary = SetupTarget::Summary;
    d.setup_mark = Setup::Mark;
    d.setup_emit = [](const js::Object& message) {
      SetupWindow::Shared().Emit(message);
    };
    d.request = [](const std::string& op, const js::Object& params,
                   Completion done) {
      Hub::Shared().Request(op, params, std::move(done));
    };
    d.sessions = [] {
      const Hub& hub = Hub::Shared();
      return RouteSessions{hub.sessions(), hub.everything()};
    };
    d.highlight = [](platform::Rect rect, const std::string& name,
                     const std::optional<Session>& owner) {
      Overlay::Shared().Highlight(rect, name, owner);
    };
    d.clear_highlight = [] { Overlay::Shared().Clear(); };
    d.toast = [](const js::Object& spec, std::optional<platform::Rect> near,
                 std::optional<double> seconds) {
      Overlay::Shared().Toast(spec, near, seconds);
    };
    d.png = Capture::Png;
    return new Picker(std::move(d));  // lives as long as the app
  }();
  return *picker;
}

}  // namespace kst::mac
