// The event tap of the headless platform: the driver's input events pass
// through the tap's callback on the tap's own thread, and the verdict is
// shown as the effect {"effect": "input", "type", "passed", "tapped"}.
// Input events, each with an optional "x" and "y" (the pointer's place
// otherwise; the world's pointer follows them):
//   {"type": "flags", "modifiers": ["shift", "control", "option",
//    "command"]}                       the modifiers now held
//   {"type": "mouseMove" | "mouseDown" | "mouseUp" | "mouseDrag" | "scroll"}
//   {"type": "keyDown", "keyCode", "modifiers"?}  (the held ones when absent)
//   {"type": "tapDisabled", "by": "timeout" | "userInput"}  the system turns
//                                      the tap off and tells its callback
// While no tap runs, or the tap is off, input passes untapped.
#include "mac/platform/event_tap.h"

#include <future>
#include <mutex>

#include "mac/platform/dispatch.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/json_fields.h"
#include "mac/platform/headless/world.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

class HeadlessTap;

struct TapState {
  task::Mutex mu;
  std::shared_ptr<HeadlessTap> tap GUARDED_BY(mu);  // the running one
  uint64_t held = 0;  // the modifiers now down; main thread
};

TapState& State() {
  static auto* state = new TapState;  // never destroyed: threads outlive exit
  return *state;
}

class HeadlessTap : public EventTap,
                    public std::enable_shared_from_this<HeadlessTap> {
 public:
  explicit HeadlessTap(TapCallback callback) : callback_(std::move(callback)) {}

  void Run() override {
    {
      task::MutexLock lock(&mu_);
      if (queue_) return;
      queue_ = std::make_unique<SerialQueue>("kestrine.tap");
      enabled_ = true;
    }
    task::MutexLock lock(&State().mu);
    State().tap = shared_from_this();
  }

  void Enable() override {
    task::MutexLock lock(&mu_);
    enabled_ = true;
  }

  void Disable() {
    task::MutexLock lock(&mu_);
    enabled_ = false;
  }

  bool Enabled() {
    task::MutexLock lock(&mu_);
    return enabled_;
  }

  // Runs the callback on the tap's thread and waits for its verdict.
  bool Deliver(const InputEvent& event) {
    std::packaged_task<bool()> task([this, event] { return callback_(event); });
    std::future<bool> verdict = task.get_future();
    {
      task::MutexLock lock(&mu_);
      queue_->Async([&task] { task(); });
    }
    return verdict.get();
  }

 private:
  TapCallback callback_;
  task::Mutex mu_;
  bool enabled_ GUARDED_BY(mu_) = false;
  // Never replaced once made.
  std::unique_ptr<SerialQueue> queue_ GUARDED_BY(mu_);
};

// The pointer after the event, which moves the world's pointer.
Point Locate(const js::Object& event) {
  auto world = headless::CurrentWorld();
  Point p = headless::PointerOf(*world);
  auto x = headless::FiniteNumber(event.Get("x"));
  auto y = headless::FiniteNumber(event.Get("y"));
  if (x && y && (!world->pointer || *world->pointer != Point{*x, *y})) {
    p = {*x, *y};
    headless::World moved = *world;
    moved.pointer = p;
    headless::SetWorld(std::move(moved));
  }
  return p;
}

void Input(InputType type, const js::Object& event) {
  TapState& state = State();
  InputEvent e;
  e.type = type;
  e.location = Locate(event);
  if (type == InputType::kFlagsChanged)
    state.held = headless::ModifierFlagsOf(event.Get("modifiers"));
  e.flags = event.Has("modifiers")
                ? headless::ModifierFlagsOf(event.Get("modifiers"))
                : state.held;
  e.key_code = headless::Integer(event.Get("keyCode")).value_or(0);
  std::shared_ptr<HeadlessTap> tap;
  {
    task::MutexLock lock(&state.mu);
    tap = state.tap;
  }
  bool tapped = false, passed = true;
  if (tap && (type == InputType::kTapDisabledByTimeout ||
              type == InputType::kTapDisabledByUserInput)) {
    // The system turns the tap off first, then tells its callback.
    tap->Disable();
    tapped = true;
    passed = tap->Deliver(e);
  } else if (tap && tap->Enabled()) {
    tapped = true;
    passed = tap->Deliver(e);
  }
  headless::Driver::Shared().Emit(js::NewObject("effect", "input", "type",
                                                event.Get("type"), "passed",
                                                passed, "tapped", tapped));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    headless::Driver& d = headless::Driver::Shared();
    const std::pair<const char*, InputType> kinds[] = {
        {"flags", InputType::kFlagsChanged},
        {"mouseMove", InputType::kMouseMoved},
        {"mouseDown", InputType::kLeftMouseDown},
        {"mouseUp", InputType::kLeftMouseUp},
        {"mouseDrag", InputType::kLeftMouseDragged},
        {"keyDown", InputType::kKeyDown},
        {"scroll", InputType::kScrollWheel},
    };
    for (const auto& [name, type] : kinds) {
      d.On(name, [type](const js::Object& event) { Input(type, event); });
    }
    d.On("tapDisabled", [](const js::Object& event) {
      Input(js::Str(event.Get("by")) == "userInput"
                ? InputType::kTapDisabledByUserInput
                : InputType::kTapDisabledByTimeout,
            event);
    });
  });
}

}  // namespace

std::shared_ptr<EventTap> CreateEventTap(TapCallback callback) {
  const auto world = headless::CurrentWorld();
  const js::Value& tap = js::Get(world->permissions, "eventTap");
  if (tap.IsBool() && !tap.AsBool()) return nullptr;
  Register();
  return std::make_shared<HeadlessTap>(std::move(callback));
}

}  // namespace kst::mac::platform
