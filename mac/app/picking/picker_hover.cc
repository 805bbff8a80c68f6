// Hover: the element under the pointer becomes the picker's target and is
// highlighted; over the Android emulator the hub finds the box from the
// start (inspect), over the iOS Simulator it refines the accessibility box
// (refine). One request of each kind is in flight at a time.
#include <cmath>

#include "mac/app/picking/integrations.h"
#include "mac/app/picking/picker.h"
#include "mac/app/shell/text.h"
#include "mac/platform/accessibility.h"
#include "mac/platform/apps.h"
#include "mac/platform/json_numbers.h"
#include "task/mutex.h"

namespace kst::mac {
namespace {

using platform::Point;
using platform::Rect;
using std::chrono::milliseconds;

constexpr int64_t kSlowHoverMs = 51;
constexpr milliseconds kInspectPoll{300};

double TowardZero(double v) { return std::trunc(v) + 0.0; }

js::Object PointObject(Point p) {
  return js::NewObject("x", TowardZero(p.x), "y", TowardZero(p.y));
}

js::Object TruncatedRect(const Rect& r) {
  return js::NewObject("x", TowardZero(r.x), "y", TowardZero(r.y), "w",
                       TowardZero(r.w), "h", TowardZero(r.h));
}

bool SameElement(const std::optional<Picker::Target>& target, const AXEl& e) {
  return target && target->element == e;
}

}  // namespace

std::optional<Rect> Picker::RectOfHit(const js::Value& hit) {
  const js::Value& r = js::Get(hit, "rect");
  if (!r.IsObject()) return std::nullopt;
  auto x = platform::FiniteNumber(js::Get(r, "x"));
  auto y = platform::FiniteNumber(js::Get(r, "y"));
  auto w = platform::FiniteNumber(js::Get(r, "w"));
  auto h = platform::FiniteNumber(js::Get(r, "h"));
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

std::string Picker::HitLabel(const js::Value& hit) {
  std::string label;
  const js::Value& role = js::Get(hit, "role");
  if (role.IsString()) label = role.AsString();
  const js::Value& name = js::Get(hit, "name");
  if (name.IsString()) {
    if (!label.empty()) label += ' ';
    label += '"';
    label += FirstGraphemes(name.AsString(), 40).text;
    label += '"';
  }
  return label;
}

void Picker::QueueHover() {
  if (hover_queued_) return;
  hover_queued_ = true;
  deps_.on_ax([this] { HoverPass(); });
}

void Picker::Draw(const AXEl& element, Rect rect, std::string name,
                  bool setup) {
  deps_.on_main([this, element, rect, name = std::move(name), setup] {
    deps_.highlight(rect, name, setup ? std::nullopt : OwnerOf(element));
  });
}

void Picker::HoverPass() {
  Point p;
  {
    task::MutexLock lock(&mu_);
    hover_queued_ = false;
    if (mode_ == Mode::kOff || typed_) return;
    p = last_point_;
  }
  const auto t0 = deps_.ticks();
  const bool over_setup = deps_.over_setup && deps_.over_setup(p);
  const std::optional<AXEl> element = AX::ElementAt(p, over_setup);
  const auto t1 = deps_.ticks();
  bool same = false;
  if (element) {
    task::MutexLock lock(&mu_);
    same = SameElement(target_, *element);
  }
  bool claim = false, refine_after = false;
  std::optional<Hover> hover;
  if (element) {
    if (over_setup) {
      if (same) return;
      hover = Hover::Of(*element);
      claim = hover.has_value();
    } else {
      const pid_t pid = element->Pid().value_or(0);
      if (Integrations::DeepHover(pid)) {
        Inspect(*element, p, same);
        return;
      }
      const bool refine = Integrations::RefineHover(pid);
      if (same) {
        if (refine) Refine(*element, p);
        return;
      }
      refine_after = refine;
      hover = Hover::Of(*element);
      claim = hover && !Integrations::Claimed(*element, p);
    }
  }
  const auto ms =
      std::chrono::duration_cast<milliseconds>(deps_.ticks() - t0).count();
  if (ms >= kSlowHoverMs) {
    std::string app = "?";
    if (element) {
      if (auto running =
              platform::RunningApplication(element->Pid().value_or(0));
          running && running->name) {
        app = *running->name;
      }
    }
    const auto hit_ms =
        std::chrono::duration_cast<milliseconds>(t1 - t0).count();
    deps_.log("slow hover: " + std::to_string(ms) + "ms (hit-test " +
              std::to_string(hit_ms) + "ms) in " + app);
  }
  {
    task::MutexLock lock(&mu_);
    if (mode_ == Mode::kOff || typed_) return;
    if (claim && element && hover) {
      target_ = Target{*element, hover->frame};
      target_setup_ = over_setup;
      native_ = hover->frame;
      inner_ = js::Value();
      Draw(*element, hover->frame, hover->Short(), over_setup);
    } else {
      Clear();
    }
  }
  if (claim && refine_after) Refine(*element, p);
}

js::Object Picker::InspectApp(const AXEl& element) {
  const pid_t pid = element.Pid().value_or(0);
  std::string name, bundle_id;
  if (auto app = platform::RunningApplication(pid)) {
    name = app->name.value_or("");
    bundle_id = app->bundle_id.value_or("");
  }
  return js::NewObject("pid", pid, "name", name, "bundleId", bundle_id);
}

void Picker::AskHub(js::Object data, std::function<void(js::Value)> done) {
  deps_.on_main([this, data = std::move(data), done = std::move(done)] {
    deps_.request("inspect", js::NewObject("data", data),
                  [this, done](Result<js::Value> reply) {
                    js::Value hit = js::null;
                    if (reply && js::Get(*reply, "hit").IsObject()) {
                      hit = js::Get(*reply, "hit");
                    }
                    deps_.on_ax([done, hit] { done(hit); });
                  });
  });
}

void Picker::Inspect(const AXEl& element, Point at, bool keep) {
  const std::optional<AXEl> window =
      element.Role() == "AXWindow" ? std::optional(element) : element.Window();
  if (!window) return;
  const std::optional<Rect> frame = window->Frame();
  if (!frame) return;
  {
    task::MutexLock lock(&mu_);
    if (mode_ == Mode::kOff || typed_) return;
    if (!keep || !target_) {
      target_ = Target{element, *frame};
      target_setup_ = false;
      inner_ = js::Value();
      Draw(element, *frame, "window", false);
    }
    if (inspecting_) return;
    inspecting_ = true;
  }
  js::Object data =
      js::NewObject("app", InspectApp(element), "point", PointObject(at),
                    "windowRect", TruncatedRect(*frame));
  const Rect window_frame = *frame;
  AskHub(std::move(data), [this, element, at, window_frame](js::Value hit) {
    task::MutexLock lock(&mu_);
    if (InspectReply(element, at, hit, window_frame)) QueueHover();
  });
}

bool Picker::InspectReply(const AXEl& element, Point at, const js::Value& hit,
                          Rect window) {
  inspecting_ = false;
  if (mode_ == Mode::kOff || typed_ || !SameElement(target_, element)) {
    return false;
  }
  if (const std::optional<Rect> r = RectOfHit(hit)) {
    target_ = Target{element, *r};
    inner_ = hit;
    Draw(element, *r, HitLabel(hit), false);
  } else if (!inner_.IsUndefined()) {
    target_ = Target{element, window};
    inner_ = js::Value();
    Draw(element, window, "window", false);
  }
  if (last_point_ != at) return true;
  if (hit.IsNull()) {
    // Nothing found while the pointer rests: ask again a little later.
    deps_.on_ax_after(kInspectPoll, [this, element] {
      task::MutexLock lock(&mu_);
      if (mode_ != Mode::kOff && !typed_ && SameElement(target_, element)) {
        QueueHover();
      }
    });
  }
  return false;
}

void Picker::Refine(const AXEl& element, Point at) {
  {
    task::MutexLock lock(&mu_);
    if (refining_) return;
    refining_ = true;
  }
  js::Object data =
      js::NewObject("app", InspectApp(element), "point", PointObject(at));
  if (auto frame = element.Frame()) data.Set("rect", TruncatedRect(*frame));
  if (auto screen = AX::SimulatorScreen(element)) {
    data.Set("screenRect", TruncatedRect(*screen));
  }
  if (auto window = element.Window()) {
    if (auto frame = window->Frame())
      data.Set("windowRect", TruncatedRect(*frame));
  }
  AskHub(std::move(data), [this, element, at](js::Value hit) {
    task::MutexLock lock(&mu_);
    if (RefineReply(element, at, hit)) QueueHover();
  });
}

bool Picker::RefineReply(const AXEl& element, Point at, const js::Value& hit) {
  refining_ = false;
  if (mode_ == Mode::kOff || typed_ || !SameElement(target_, element)) {
    return false;
  }
  const std::optional<Rect> r = RectOfHit(hit);
  if (r) {
    if (inner_.IsUndefined() || RectOfHit(inner_) != r) {
      target_ = Target{element, *r};
      inner_ = hit;
      Draw(element, *r, HitLabel(hit), false);
    }
  } else if (!inner_.IsUndefined() && native_) {
    target_ = Target{element, *native_};
    inner_ = js::Value();
    Draw(element, *native_, element.Short(), false);
  }
  return last_point_ != at;
}

std::optional<Session> Picker::OwnerOf(const AXEl& element) {
  std::string bundle_id;
  if (auto pid = element.Pid()) {
    if (auto app = platform::RunningApplication(*pid)) {
      bundle_id = app->bundle_id.value_or("");
    }
  }
  const RouteSessions known = deps_.sessions();
  if (auto owner = Routes::Owner(bundle_id, known)) return owner;
  if (known.sessions.size() == 1) return known.sessions.front();
  return std::nullopt;
}

}  // namespace kst::mac
