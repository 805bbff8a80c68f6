// Headless panels keep their layer trees for screen captures: a capture
// that does not leave the app's own windows out composites the shown
// panels over the world's windows with Cairo. A transaction holds the
// lock that captures take, so a capture sees whole transactions. The
// pointer and appearance come from the world; the driver's event
// {"type": "screensChanged"} tells the app that the screens changed.
#include "mac/platform/layers.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "mac/platform/dispatch.h"
#include "mac/platform/headless/cairo_paths.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"

namespace kst::mac::platform {
namespace {

// Recursive because transactions nest on one thread, and a panel may be ordered in or out inside
// one. Never destroyed, so threads still running at exit can lock it.
std::recursive_mutex& TreeLock() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}

// The innermost transaction open on this thread; its `outer` links lead to the enclosing ones.
thread_local const Transaction* current = nullptr;

class HeadlessPanel;
std::mutex panels_mu;
// In order of creation, which is also the order of painting: later panels cover earlier ones.
std::vector<HeadlessPanel*> panels;  // guarded by panels_mu

class HeadlessPanel : public Panel {
 public:
  explicit HeadlessPanel(const Screen& screen)
      : frame_(screen.frame), root_(std::make_shared<Layer>()) {
    root_->frame = {0, 0, screen.frame.w, screen.frame.h};
    std::lock_guard lock(panels_mu);
    panels.push_back(this);
  }
  // CompositePanels holds panels_mu while it draws, so a panel cannot go away in the middle of a
  // capture.
  ~HeadlessPanel() override {
    std::lock_guard lock(panels_mu);
    std::erase(panels, this);
  }
  std::shared_ptr<Layer> root() override { return root_; }
  void OrderFrontRegardless() override {
    std::lock_guard lock(TreeLock());
    shown_ = true;
  }
  void OrderOut() override {
    std::lock_guard lock(TreeLock());
    shown_ = false;
  }
  // Under TreeLock.
  bool shown() const { return shown_; }
  const Rect& frame() const { return frame_; }
  const Layer& root_layer() const { return *root_; }

 private:
  Rect frame_;  // AppKit space
  std::shared_ptr<Layer> root_;
  bool shown_ = false;
};

// Paints the layer and its sublayers into a group, then blends the group once with the layer's
// opacity. Blending each part by itself would let the background show through a half-opaque
// layer's contents. Scaling is about the frame's top-left corner.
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
  // Stretches the contents to fill the frame: an image 200 pixels wide in a frame 100 wide is
  // scaled by 0.5. The size checks keep the division from meeting zero.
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
  // Cairo centres a stroke on its path, so the path is inset by half the width to keep the border
  // inside the frame: width 2 and radius 8 give an inset of 1 and a radius of 7.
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

std::mutex screens_mu;
std::function<void()> screens_handler;  // guarded by screens_mu

}  // namespace

// Waits for a capture in progress, then holds the tree lock until destruction. Transactions must
// end on the thread that began them, innermost first, or `current` and the lock go wrong.
Transaction::Transaction(bool animate, double duration,
                         std::optional<std::pair<Point, Point>> curve)
    : animate(animate), duration(duration), curve(curve), outer(current) {
  TreeLock().lock();
  current = this;
}

Transaction::~Transaction() {
  current = outer;
  TreeLock().unlock();
}

const Transaction* Transaction::Current() { return current; }

std::unique_ptr<Panel> Panel::MakeOverlay(const Screen& screen) {
  return std::make_unique<HeadlessPanel>(screen);
}

Point MouseLocation() {
  auto world = headless::CurrentWorld();
  const double h0 = world->screens.empty() ? 0 : world->screens[0].frame.h;
  const Point p = headless::PointerOf(*world);
  // Flips the world's top-left origin to AppKit's bottom-left one by the first screen's height:
  // with 900, a y of 100 becomes 800.
  return {p.x, h0 - p.y};
}

bool DarkAppearance() { return headless::CurrentWorld()->dark; }

// A later call replaces the handler, while the driver event is registered just once.
void OnScreensChanged(std::function<void()> handler) {
  {
    std::lock_guard lock(screens_mu);
    screens_handler = std::move(handler);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    headless::Driver::Shared().On("screensChanged", [](const js::Object&) {
      std::function<void()> h;
      {
        std::lock_guard lock(screens_mu);
        // Copied out so that it runs without the lock and may itself call OnScreensChanged.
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
  // The tree lock comes before panels_mu, as when a panel is made inside a transaction; the
  // reverse order could deadlock.
  std::lock_guard tree(TreeLock());
  std::lock_guard lock(panels_mu);
  if (std::none_of(panels.begin(), panels.end(),
                   [](const HeadlessPanel* p) { return p->shown(); })) {
    return;
  }
  cairo_surface_t* s = SurfaceOf(image);
  cairo_t* cr = cairo_create(s);
  // From global points to image pixels: 200 pixels for an area 100 wide scale by 2, and the area's
  // corner lands on pixel 0,0.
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
