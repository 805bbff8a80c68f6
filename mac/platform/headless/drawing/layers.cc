// Headless panels keep their layer trees for screen captures: a capture
// that does not leave the app's own windows out composites the shown
// panels over the world's windows with Cairo. A transaction holds the
// lock that captures take, so a capture sees whole transactions. The
// pointer and appearance come from the world; the driver's event
// {"type": "screensChanged"} tells the app that the screens changed.
#include "mac/platform/layers.h"

#include <cairo.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "mac/platform/dispatch.h"
#include "mac/platform/headless/drawing/cairo_paths.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

// The lock of the panels' layer trees and of whether each is shown. A
// transaction holds it from its start to its end.
task::Mutex& TreeLock() {
  static auto* mu = new task::Mutex;
  return *mu;
}

// The innermost transaction open on this thread. While there is one, this
// thread holds TreeLock: the outermost of nested transactions took it.
thread_local const Transaction* current = nullptr;

// Holds TreeLock for a block. It takes the lock unless a transaction open
// on this thread holds it already (the app shows and hides panels inside
// its transactions), so that no thread takes it twice.
class SCOPED_CAPABILITY TreeHold {
 public:
  // The analysis cannot follow a lock taken only when not held already.
  TreeHold() ACQUIRE(TreeLock()) NO_THREAD_SAFETY_ANALYSIS
      : take_(current == nullptr) {
    if (take_) TreeLock().Lock();
  }
  ~TreeHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (take_) TreeLock().Unlock();
  }
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;

 private:
  const bool take_;
};

class HeadlessPanel;
task::Mutex panels_mu;
std::vector<HeadlessPanel*> panels GUARDED_BY(panels_mu);

class HeadlessPanel : public Panel {
 public:
  explicit HeadlessPanel(const Screen& screen)
      : frame_(screen.frame), root_(std::make_shared<Layer>()) {
    root_->frame = {0, 0, screen.frame.w, screen.frame.h};
    task::MutexLock lock(&panels_mu);
    panels.push_back(this);
  }
  ~HeadlessPanel() override {
    task::MutexLock lock(&panels_mu);
    std::erase(panels, this);
  }
  std::shared_ptr<Layer> root() override { return root_; }
  void OrderFrontRegardless() override {
    TreeHold hold;
    shown_ = true;
  }
  void OrderOut() override {
    TreeHold hold;
    shown_ = false;
  }
  bool shown() const REQUIRES(TreeLock()) { return shown_; }
  const Rect& frame() const { return frame_; }
  const Layer& root_layer() const { return *root_; }

 private:
  Rect frame_;  // AppKit space
  std::shared_ptr<Layer> root_;
  bool shown_ GUARDED_BY(TreeLock()) = false;
};

void Draw(cairo_t* cr, const Layer& l) {
  if (l.hidden || l.opacity <= 0) return;
  const Rect& f = l.frame;
  cairo_save(cr);
  cairo_translate(cr, f.x, f.y);
  cairo_scale(cr, l.scale, l.scale);
  cairo_push_group(cr);
  const Rect bounds{0, 0, f.w, f.h};
  if (l.background) {
    headless::RoundedPath(cr, bounds, l.corner_radius);
    headless::SetColor(cr, *l.background);
    cairo_fill(cr);
  }
  if (l.contents && l.contents->width > 0 && l.contents->height > 0 &&
      f.w > 0 && f.h > 0) {
    cairo_surface_t* s = headless::SurfaceOf(*l.contents);
    cairo_save(cr);
    cairo_scale(cr, f.w / l.contents->width, f.h / l.contents->height);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(s);
  }
  if (l.border_width > 0 && l.border_color) {
    headless::RoundedPath(cr, bounds.Grown(-l.border_width / 2),
                          l.corner_radius - l.border_width / 2);
    headless::SetColor(cr, *l.border_color);
    cairo_set_line_width(cr, l.border_width);
    cairo_stroke(cr);
  }
  if (l.path.size() >= 2 && l.stroke) {
    cairo_move_to(cr, l.path[0].x, l.path[0].y);
    for (size_t i = 1; i < l.path.size(); ++i) {
      cairo_line_to(cr, l.path[i].x, l.path[i].y);
    }
    headless::SetColor(cr, *l.stroke);
    cairo_set_line_width(cr, l.line_width);
    cairo_stroke(cr);
  }
  for (const auto& sub : l.sublayers) Draw(cr, *sub);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, l.opacity);
  cairo_restore(cr);
}

task::Mutex screens_mu;
std::function<void()> screens_handler GUARDED_BY(screens_mu);

}  // namespace

// The lock is held from the constructor to the destructor, which the
// analysis cannot follow: the header, shared with the macOS build, does not
// name it.
Transaction::Transaction(bool animate, double duration,
                         std::optional<std::pair<Point, Point>> curve)
    NO_THREAD_SAFETY_ANALYSIS : animate(animate),
                                duration(duration),
                                curve(curve),
                                outer(current) {
  // The outermost transaction takes the lock and the nested ones run
  // inside it: the lock is taken once however deep they nest.
  if (outer == nullptr) TreeLock().Lock();
  current = this;
}

Transaction::~Transaction() NO_THREAD_SAFETY_ANALYSIS {
  current = outer;
  if (outer == nullptr) TreeLock().Unlock();
}

const Transaction* Transaction::Current() { return current; }

std::unique_ptr<Panel> Panel::MakeOverlay(const Screen& screen) {
  return std::make_unique<HeadlessPanel>(screen);
}

Point MouseLocation() {
  auto world = headless::CurrentWorld();
  const double h0 = world->screens.empty() ? 0 : world->screens[0].frame.h;
  const Point p = headless::PointerOf(*world);
  return {p.x, h0 - p.y};
}

bool DarkAppearance() { return headless::CurrentWorld()->dark; }

void OnScreensChanged(std::function<void()> handler) {
  {
    task::MutexLock lock(&screens_mu);
    screens_handler = std::move(handler);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    headless::Driver::Shared().On("screensChanged", [](const js::Object&) {
      std::function<void()> h;
      {
        task::MutexLock lock(&screens_mu);
        h = screens_handler;
      }
      if (h) h();
    });
  });
}

}  // namespace kst::mac::platform

namespace kst::mac::headless {

void CompositePanels(platform::Image& image, platform::Rect area) {
  using namespace platform;
  if (image.width < 1 || image.height < 1 || area.w <= 0 || area.h <= 0) return;
  auto world = CurrentWorld();
  const double h0 = world->screens.empty() ? 0 : world->screens[0].frame.h;
  TreeHold tree;
  task::MutexLock lock(&panels_mu);
  bool any_shown = false;
  for (const HeadlessPanel* p : panels) any_shown = any_shown || p->shown();
  if (!any_shown) return;
  cairo_surface_t* s = SurfaceOf(image);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, image.width / area.w, image.height / area.h);
  cairo_translate(cr, -area.x, -area.y);
  for (const HeadlessPanel* p : panels) {
    if (!p->shown()) continue;
    const Rect& f = p->frame();
    cairo_save(cr);
    cairo_translate(cr, f.x, h0 - f.MaxY());
    Draw(cr, p->root_layer());
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  image = ImageOf(s);
  cairo_surface_destroy(s);
}

}  // namespace kst::mac::headless
