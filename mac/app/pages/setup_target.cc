#include "mac/app/pages/setup_target.h"

#include <algorithm>
#include <cmath>

#include "mac/app/shell/rule_check.h"
#include "mac/app/shell/text.h"
#include "mac/platform/layers.h"
#include "mac/platform/screens.h"
#include "mac/platform/system.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac {
namespace {

task::Mutex& TargetLock() {
  static auto* mu = new task::Mutex;
  return *mu;
}

std::optional<SetupTarget::Current>& Record() REQUIRES(TargetLock()) {
  static std::optional<SetupTarget::Current> current;
  return current;
}

// A page coordinate: whole points toward zero; what is not a finite number
// reads 0, and what lies beyond what a double holds exactly is held there.
double WholeInSafeRange(double v) {
  if (!std::isfinite(v)) return 0;
  constexpr double kMax = 9007199254740991.0;
  return std::clamp(std::trunc(v), -kMax, kMax) + 0.0;
}

}  // namespace

void SetupTarget::Track(std::optional<Window> window) {
  std::optional<Current> current;
  if (window && window->number >= 1) {
    const std::vector<platform::Screen> screens = platform::Screens();
    const double main_height = screens.empty() ? 0 : screens.front().frame.h;
    const platform::Rect& f = window->frame;
    current = Current{window->number,
                      platform::Rect{f.x, main_height - f.MaxY(), f.w, f.h}};
  }
  task::MutexLock lock(&TargetLock());
  Record() = current;
}

void SetupTarget::Forget() {
  task::MutexLock lock(&TargetLock());
  Record().reset();
}

std::optional<SetupTarget::Current> SetupTarget::Recorded() {
  task::MutexLock lock(&TargetLock());
  return Record();
}

bool SetupTarget::Contains(platform::Point point) {
  std::optional<Current> current = Recorded();
  if (!current || !current->frame.Contains(point)) return false;
  auto entries = platform::OnScreenWindows();
  if (!entries) return false;
  std::vector<Win> windows;
  for (const platform::WindowEntry& entry : *entries) {
    if (auto win = Usable(entry)) windows.push_back(std::move(*win));
  }
  return Decide(point, windows, current->number, platform::ProcessId());
}

bool SetupTarget::ContainsPointer() {
  // The pointer in AppKit's coordinates, turned to the window list's.
  const platform::Point p = platform::MouseLocation();
  const std::vector<platform::Screen> screens = platform::Screens();
  const double main_height = screens.empty() ? 0 : screens.front().frame.h;
  return Contains({p.x, main_height - p.y});
}

bool SetupTarget::Decide(platform::Point point, const std::vector<Win>& windows,
                         std::optional<int64_t> setup, pid_t me) {
  if (!setup) return false;
  for (const Win& w : windows) {
    if (!w.bounds.Contains(point) || w.alpha <= 0) continue;
    if (w.pid == me) {
      if (w.number == *setup) return true;
      // Our own windows below the overlay (the drawer) hide it; the overlay
      // panels let the mouse through.
      if (w.layer < OverlayLayer()) return false;
      continue;
    }
    if (w.owner == "Dock" && w.layer == DockLayer()) continue;
    return false;
  }
  return false;
}

std::optional<SetupTarget::Win> SetupTarget::Usable(
    const platform::WindowEntry& entry) {
  if (!entry.number || !entry.pid || !entry.bounds) return std::nullopt;
  return Win{*entry.number,           *entry.pid,
             entry.layer.value_or(0), entry.alpha.value_or(1.0),
             *entry.bounds,           entry.owner.value_or("")};
}

int64_t SetupTarget::OverlayLayer() {
  static const int64_t layer = platform::ScreenSaverWindowLevel();
  return layer;
}

int64_t SetupTarget::DockLayer() {
  static const int64_t layer = platform::DockWindowLevel();
  return layer;
}

js::Object SetupTarget::Summary(const AXEl& element, platform::Rect rect,
                                platform::Point point) {
  const std::string role = element.Role();
  js::Object summary =
      js::NewObject("role", role, "tag", Tag(role), "short", element.Short());
  if (std::optional<std::string> name = element.Name()) {
    summary.Set("name", std::string(FirstGraphemes(*name, 120).text));
  }
  if (std::optional<std::string> text = element.Text("AXValue");
      text && !text->empty()) {
    summary.Set("text", std::string(FirstGraphemes(*text, 200).text));
  }
  if (std::optional<Current> current = Recorded()) {
    const platform::Rect& f = current->frame;
    summary.Set("rect", js::NewObject("x", WholeInSafeRange(rect.x - f.x), "y",
                                      WholeInSafeRange(rect.y - f.y), "w",
                                      WholeInSafeRange(rect.w), "h",
                                      WholeInSafeRange(rect.h)));
    summary.Set("point", js::NewObject("x", WholeInSafeRange(point.x - f.x),
                                       "y", WholeInSafeRange(point.y - f.y)));
  }
  return summary;
}

int SetupTarget::CheckRules(
    const std::function<void(const js::Value&)>& print) {
  const int64_t overlay = OverlayLayer(), dock = DockLayer();
  auto win = [](int64_t number, pid_t pid, int64_t layer, double alpha,
                double x, double y, double w, double h, std::string owner) {
    return Win{number, pid, layer, alpha, {x, y, w, h}, std::move(owner)};
  };
  const Win S = win(10, 100, 0, 1, 100, 100, 760, 520, "");
  const Win O = win(11, 100, overlay, 1, 0, 0, 2000, 1200, "");
  const Win I = win(21, 200, 25, 0, 0, 0, 2000, 1200, "");
  const Win D = win(12, 100, 3, 1, 600, 80, 400, 600, "");
  const Win A = win(22, 200, 0, 1, 250, 250, 100, 100, "");
  const Win B = win(20, 200, 0, 1, 0, 0, 400, 400, "");
  const Win M = win(13, 100, overlay, 1, 0, 0, 1920, 1080, "Kestrine");
  const Win K = win(30, 300, dock, 1, 0, 0, 1920, 1080, "Dock");
  const Win P = win(14, 100, overlay, 1, -1440, -811, 1440, 2560, "Kestrine");
  const Win T = win(10, 100, 0, 1, -1270, -200, 1100, 720, "");
  const Win X = win(24, 200, dock, 1, 0, 0, 1920, 1080, "Other");
  const Win F = win(10, 200, 0, 1, 100, 100, 760, 520, "");
  struct Case {
    const char* name;
    platform::Point point;
    std::vector<Win> windows;
    std::optional<int64_t> setup;
    bool want;
  };
  const Case cases[] = {
      {"on the setup window", {300, 300}, {S}, 10, true},
      {"under our click-through overlay", {300, 300}, {O, S}, 10, true},
      {"under an invisible window of another app",
       {300, 300},
       {I, O, S},
       10,
       true},
      {"the drawer over it there", {700, 300}, {O, D, S}, 10, false},
      {"beside the drawer", {300, 300}, {O, D, S}, 10, true},
      {"another app's window over it", {300, 300}, {O, A, S}, 10, false},
      {"outside it", {50, 700}, {O, S, B}, 10, false},
      {"another app's window", {50, 50}, {O, B, S}, 10, false},
      {"setup window closed", {300, 300}, {O, S}, std::nullopt, false},
      {"on the main display, under the Dock's full-screen window",
       {300, 300},
       {M, K, S},
       10,
       true},
      {"on the main display, the drawer over it there",
       {700, 300},
       {M, K, D, S},
       10,
       false},
      {"on the second display (left of and above the main one)",
       {-800, 100},
       {P, M, K, T},
       10,
       true},
      {"a non-Dock layer-20 window of another app",
       {300, 300},
       {X, S},
       10,
       false},
      {"same number, another app's", {300, 300}, {F}, 10, false},
  };
  int failed = 0;
  for (const Case& c : cases) {
    const bool got = Decide(c.point, c.windows, c.setup, 100);
    if (got != c.want) ++failed;
    print(js::NewObject("case", c.name, "setup", got, "want", c.want));
  }
  return PrintVerdict(print, failed);
}

void SetupTarget::SelfCheck() { RunRuleCheck(CheckRules); }

}  // namespace kst::mac
