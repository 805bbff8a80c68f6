// The picker's event tap and its picking modes.
#include "mac/app/picking/picker.h"

#include "task/mutex.h"

namespace kst::mac {
namespace {

using platform::InputEvent;
using platform::InputType;

// Turns the event tap's keyboard and mouse events into picking modes, highlights and picks. Start
// installs a tap whose callback is Handle, which holds the lock for the whole event and whose
// result decides whether other apps see it. Modifier changes set the mode through ChooseMode,
// mouse moves queue hover passes, and a click on the current target is swallowed and posted as a
// pick.
constexpr int64_t kKeyS = 1;
constexpr int64_t kKeyV = 9;
constexpr int64_t kKeyEscape = 53;

}  // namespace

Picker::Picker(Deps deps) : deps_(std::move(deps)) {}

bool Picker::Start() {
  {
    task::MutexLock lock(&mu_);
    if (tap_) return true;
  }
  if (!deps_.trusted()) return false;
  // Set on the system-wide element, the timeout holds for the whole process: an app that doesn't
  // answer accessibility calls holds the picker up for 0.3 seconds at most per call.
  platform::AXSetMessagingTimeout(AX::SystemWide().ref(), 0.3f);
  std::shared_ptr<platform::EventTap> tap =
      deps_.make_tap([this](const InputEvent& event) { return Handle(event); });
  if (!tap) {
    deps_.log("picker couldn't start its event tap");
    return false;
  }
  {
    task::MutexLock lock(&mu_);
    tap_ = tap;
  }
  // `tap_` is stored before the tap runs, so Handle can already re-enable it on the first event.
  // The lock is released by now because Handle takes it.
  tap->Run();
  deps_.log("picker started");
  return true;
}

Picker::Tapping Picker::TapState() {
  task::MutexLock lock(&mu_);
  return Tapping{tap_ != nullptr, deps_.keys()};
}

bool Picker::Handle(const InputEvent& event) {
  task::MutexLock lock(&mu_);
  switch (event.type) {
    case InputType::kTapDisabledByTimeout:
    case InputType::kTapDisabledByUserInput:
      // macOS switches a tap off when its callback is too slow; without this no further events
      // would arrive.
      if (tap_) tap_->Enable();
      return true;
    case InputType::kFlagsChanged:
      ChooseMode(event);
      return true;
    case InputType::kLeftMouseDown:
      return MouseDown(event);
    case InputType::kLeftMouseUp:
      // The release belongs to a swallowed press, so it is swallowed too, even if the chord was
      // let go in between. Otherwise the app below would get a release without a press.
      if (swallow_up_) {
        swallow_up_ = false;
        return false;
      }
      return true;
    case InputType::kMouseMoved:
    case InputType::kLeftMouseDragged:
    case InputType::kScrollWheel:
      if (mode_ != Mode::kOff && !typed_) {
        last_point_ = event.location;
        if (target_ && AX::InExtensionArea(event.location)) Clear();
        QueueHover();
      }
      return true;
    case InputType::kKeyDown:
      return KeyDown(event);
    case InputType::kOther:
      return true;
  }
  return true;
}

void Picker::ChooseMode(const InputEvent& event) {
  if (deps_.setup_modifiers) {
    const ModifierFlags flags = event.flags;
    deps_.on_main([this, flags] { deps_.setup_modifiers(flags); });
  }
  const std::optional<Hotkeys::Which> chord = deps_.keys().Match(event.flags);
  Mode wanted;
  if (chord == Hotkeys::Which::kNarrate) {
    // After a key has ended a narration the chord is often still held; `spent_` keeps further
    // modifier changes from starting a new run until another combination has been seen.
    wanted = spent_ ? Mode::kOff : Mode::kNarrate;
  } else {
    spent_ = false;
    wanted = chord == Hotkeys::Which::kPick ? Mode::kPick : Mode::kOff;
  }
  if (wanted == mode_) return;
  const Mode old = mode_;
  if (old == Mode::kNarrate) EndNarration(false);
  mode_ = wanted;
  if (wanted == Mode::kOff) {
    Clear();
    return;
  }
  deps_.used();
  // Going from narrate to pick, by letting go of Control, keeps the target and `typed_`. Going
  // from pick to narrate starts afresh with a new hover and a click count of 0.
  if (old == Mode::kOff || wanted == Mode::kNarrate) {
    typed_ = false;
    last_point_ = event.location;
    QueueHover();
    if (wanted == Mode::kNarrate) {
      clicks_ = 0;
      deps_.on_main([this] {
        if (deps_.narration_begin) deps_.narration_begin();
      });
    }
  }
}

bool Picker::MouseDown(const InputEvent& event) {
  if (mode_ == Mode::kOff) return true;
  if (mode_ == Mode::kNarrate) ++clicks_;
  if (typed_ || !target_) return true;
  swallow_up_ = true;
  // Copies are taken because a later event can clear the target before the posted pick runs.
  const AXEl element = target_->element;
  const platform::Rect rect = target_->rect;
  const platform::Point point = event.location;
  const bool setup = target_setup_;
  auto post = [this, element, rect, point, setup](
                  std::shared_ptr<NarrationRun> narration, double at) {
    deps_.on_ax([this, element, rect, point, setup, narration, at] {
      if (setup) {
        PickLocal(element, rect, point, narration, at);
      } else {
        Pick(element, rect, point, narration, at, false);
      }
    });
  };
  if (mode_ == Mode::kPick) {
    post(nullptr, 0);
  } else {
    const double at = deps_.now_ms();
    // The run is looked up on the main queue, where ChooseMode has posted its begin earlier. It is
    // raised before the pick is posted, so an end posted after this click finds it raised.
    deps_.on_main([this, post, at] {
      std::shared_ptr<NarrationRun> narration =
          deps_.narration_current ? deps_.narration_current() : nullptr;
      if (narration) narration->RaiseInflight();
      post(narration, at);
    });
  }
  return false;
}

bool Picker::KeyDown(const InputEvent& event) {
  const ModifierFlags held = event.flags & kChordBits;
  if (event.key_code == kKeyS && held == (kShift | kOption)) {
    if (mode_ == Mode::kNarrate) EndNarration(true);
    mode_ = Mode::kOff;
    Clear();
    deps_.on_main([this] {
      if (deps_.toggle_drawer) deps_.toggle_drawer();
    });
    return false;
  }
  // Shift may be held as well. The key isn't used up here: it goes on to the switch like any
  // other.
  if (event.key_code == kKeyV && (held & kCommand) != 0 &&
      (held & (kControl | kOption)) == 0) {
    deps_.on_main([this] {
      deps_.request("clipboard_pasted", js::NewObject(),
                    [](Result<js::Value>) {});
    });
  }
  switch (mode_) {
    case Mode::kOff:
      return true;
    case Mode::kNarrate: {
      const bool escape = event.key_code == kKeyEscape;
      // With no clicks yet, any key cancels the narration and still reaches the app. After a
      // click, typing passes and the run goes on. Escape cancels in both cases and is swallowed.
      if (!escape && clicks_ != 0) return true;
      EndNarration(true);
      spent_ = true;
      mode_ = Mode::kOff;
      Clear();
      return !escape;
    }
    case Mode::kPick:
      typed_ = true;
      Clear();
      return true;
  }
  return true;
}

void Picker::EndNarration(bool cancel) {
  // Copied under the lock, as a new run may have set the count back to 0 before the task runs.
  const int clicks = clicks_;
  deps_.on_main([this, cancel, clicks] {
    if (deps_.narration_end) deps_.narration_end(cancel, clicks);
  });
}

void Picker::Clear() {
  target_.reset();
  target_setup_ = false;
  inner_ = js::Value();
  deps_.on_main([this] { deps_.clear_highlight(); });
}

Picker::View Picker::Snapshot() {
  task::MutexLock lock(&mu_);
  View v;
  v.mode = mode_;
  v.typed = typed_;
  v.spent = spent_;
  v.swallow_up = swallow_up_;
  v.clicks = clicks_;
  if (target_) v.target = target_->rect;
  v.target_setup = target_setup_;
  v.inner = inner_;
  v.native = native_;
  v.inspecting = inspecting_;
  v.refining = refining_;
  v.hover_queued = hover_queued_;
  v.last_point = last_point_;
  return v;
}

}  // namespace kst::mac
