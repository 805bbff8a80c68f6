/*
 * Keeps one ScreenLayer per screen and shows a single highlight on one of them at a time.
 * Highlight chooses the layer, places the frame in that screen's own top-left coordinates, styles
 * it from the last known backdrop and draws the tag. It then queues a sample, which runs in the
 * background and comes back to the main thread to restyle the frame if the same highlight is still
 * up. Build replaces the ScreenLayers as a set, so the raw pointers into them are reset with it.
 * Tasks that may run later reach the overlay through a weak copy of alive_ and do nothing once it
 * is gone.
 */
#include "mac/app/picking/overlay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "mac/platform/dispatch.h"
#include "mac/platform/probes.h"

namespace kst::mac {
namespace {

using platform::Color;
using platform::Grey;
using platform::Layer;
using platform::Point;
using platform::Rect;
using platform::Transaction;

// An overshooting curve for moves of the highlight.
const std::pair<Point, Point> kSpring{{0.3, 1.3}, {0.5, 1.0}};

// The first screen listed serves as the main display, whose height is the pivot between the two
// coordinate spaces. Without screens it is 0.
double MainHeight() {
  auto screens = platform::Screens();
  return screens.empty() ? 0 : screens.front().frame.h;
}

std::shared_ptr<Layer> NewLayer() { return std::make_shared<Layer>(); }

// One corner bracket in a 12 x 12 box, its rounded corner flattened.
std::vector<Point> Bracket(bool mirror_x, bool mirror_y) {
  // The path runs up the left side, round an arc about (6, 6) and along the top. The arc's radius
  // of 4.75 takes it from (1.25, 6) to (6, 1.25). The inset of 1.25 is half the 2.5 line width, so
  // the stroke's outer edge just touches the box.
  std::vector<Point> path{{1.25, 12}, {1.25, 6}};
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) {
    const double a = M_PI + (M_PI / 2) * i / kSteps;
    path.push_back({6 + 4.75 * std::cos(a), 6 + 4.75 * std::sin(a)});
  }
  path.push_back({12, 1.25});
  for (Point& p : path) {
    if (mirror_x) p.x = 12 - p.x;
    if (mirror_y) p.y = 12 - p.y;
  }
  return path;
}

void Shadowed(Layer& l) {
  l.shadow_color = Grey(0);
  l.shadow_opacity = 0.45;
  l.shadow_radius = 11;
  l.shadow_offset = {0, 10};
}

}  // namespace

// The result's y is the rectangle's bottom edge measured from below: with a main display 900 high,
// y 100 and height 50 give 900 - 150 = 750.
Rect ToAppKit(Rect rect) {
  return {rect.x, MainHeight() - rect.MaxY(), rect.w, rect.h};
}

ScreenLayer::ScreenLayer(const platform::Screen& s) : screen(s) {
  Transaction t;
  for (auto* l :
       {&canvas, &box, &ring_outer, &ring_inner, &hair, &tag, &toast, &wave}) {
    *l = NewLayer();
  }
  for (auto& l : ticks) l = NewLayer();
  for (auto& l : bars) l = NewLayer();
  panel = platform::Panel::MakeOverlay(screen);
  root = panel->root();
  root->frame = {0, 0, screen.frame.w, screen.frame.h};
  canvas->frame = {0, 0, screen.frame.w, screen.frame.h};
  // With the canvas flipped, its sublayers are placed from the top left, so a global rectangle
  // needs only Origin() subtracted and no flip of its own.
  canvas->geometry_flipped = true;
  root->sublayers.push_back(canvas);
  for (auto* l : {&root, &canvas, &box, &ring_outer, &ring_inner, &hair, &tag,
                  &toast, &wave}) {
    (*l)->contents_scale = screen.scale;
  }
  for (auto& l : ticks) l->contents_scale = screen.scale;
  for (auto& l : bars) l->contents_scale = screen.scale;

  // The waveform pill and its four bars.
  wave->background = Ink();
  wave->corner_radius = 9;
  wave->border_width = 1;
  wave->border_color = Grey(1, 0.16);
  wave->frame = {0, 0, 24, 18};
  wave->hidden = true;
  for (int i = 0; i < 4; ++i) {
    bars[i]->background = White();
    bars[i]->corner_radius = 1;
    // The bars start at x 5.25, 8.75, 12.25 and 15.75, with gaps of 1.5. At rest they are 3 high
    // from y 7.5, which centres them in the pill's height of 18.
    bars[i]->frame = {5.25 + 3.5 * i, 7.5, 2, 3};
    wave->sublayers.push_back(bars[i]);
  }

  box->hidden = true;
  tag->hidden = true;
  toast->hidden = true;
  // The radii go with the frames set in Highlight: 7.5 at 1.5 outside the box, 6.5 at 0.5 outside
  // and 5 at 1 inside each amount to 6 at the box's edge, so the curves stay concentric. Change a
  // radius and its offset together.
  ring_outer->corner_radius = 7.5;
  ring_outer->border_width = 1.0;
  ring_inner->corner_radius = 6.5;
  ring_inner->border_width = 1.5;
  hair->corner_radius = 5;
  box->sublayers = {ring_outer, ring_inner, hair};
  for (int i = 0; i < 4; ++i) {
    Layer& tick = *ticks[i];
    tick.frame = {0, 0, 12, 12};
    tick.line_width = 2.5;
    tick.shadow_opacity = 1;
    tick.shadow_radius = 1;
    tick.shadow_offset = {0, 0};
    // Corners go top left, top right, bottom left, bottom right. The `centres` array in Highlight
    // must keep this order, or brackets would point the wrong way.
    tick.path = Bracket(i == 1 || i == 3, i == 2 || i == 3);
    box->sublayers.push_back(ticks[i]);
  }
  tag->corner_radius = 7;
  toast->corner_radius = 12;
  Shadowed(*tag);
  Shadowed(*toast);
  // Later sublayers lie on top, so a toast covers the tag and the waveform covers both.
  canvas->sublayers = {box, tag, toast, wave};
  panel->OrderFrontRegardless();
}

// A screen above the main one gets a negative y: with a main height of 900, a frame at AppKit y
// 900 and 1080 high gives 900 - 1980 = -1080.
Point ScreenLayer::Origin() const {
  return {screen.frame.x, MainHeight() - screen.frame.MaxY()};
}

Overlay& Overlay::Shared() {
  static auto* overlay =
      new Overlay([](Rect rect) { return Capture::Backdrop(rect); });
  return *overlay;
}

Overlay::Overlay(std::function<std::optional<Backdrop>(Rect)> backdrop)
    : backdrop_(std::move(backdrop)) {}

void Overlay::Start() {
  // Before the first label is measured or drawn, on this one thread.
  Assets::Shared().RegisterFonts();
  Build();
  // Only the variable's presence counts; even an empty value starts the demo. The panels have to
  // exist by then, since the demo shows a toast straight away.
  if (std::getenv("KESTRINE_OVERLAY_DEMO") != nullptr) Demo();
  std::weak_ptr<Overlay*> weak = alive_;
  platform::OnScreensChanged([weak] {
    if (auto self = weak.lock()) (*self)->Build();
  });
}

// The three pointers refer into layers_ and must be reset before anything can use them again. A
// sample still under way may carry an old layer pointer, but its token and layer are compared with
// the current ones before it is used. The last backdrop is kept for the next highlight.
void Overlay::Build() {
  for (auto& l : layers_) l->panel->OrderOut();
  highlighted_ = nullptr;
  toast_on_ = nullptr;
  wave_on_ = nullptr;
  layers_.clear();
  for (const platform::Screen& screen : platform::Screens()) {
    layers_.push_back(std::make_unique<ScreenLayer>(screen));
  }
}

ScreenLayer* Overlay::LayerFor(std::optional<Rect> rect) {
  if (layers_.empty()) return nullptr;
  if (!rect) {
    // The pointer's location is compared with the AppKit frames directly, without a conversion.
    const Point mouse = platform::MouseLocation();
    for (auto& l : layers_) {
      if (l->screen.frame.Contains(mouse)) return l.get();
    }
    return layers_.front().get();
  }
  // The screen holding the centre wins, then the first one listed that overlaps at all, even if
  // another overlaps more. On a lone screen 1440 wide, a rectangle at x 1400 and 200 wide has its
  // centre at 1500, off the screen, but is still found by its 40 points of overlap. The first
  // screen is the last resort.
  const Rect r = ToAppKit(*rect);
  const Point centre{r.x + r.w / 2, r.y + r.h / 2};
  for (auto& l : layers_) {
    if (l->screen.frame.Contains(centre)) return l.get();
  }
  for (auto& l : layers_) {
    if (platform::Intersection(l->screen.frame, r).w > 0) return l.get();
  }
  return layers_.front().get();
}

void Overlay::Highlight(Rect rect, const std::string& name,
                        const std::optional<Session>& owner) {
  ScreenLayer* target = LayerFor(rect);
  if (target == nullptr) return;
  // As for toasts: what the highlight says, for a watching harness.
  platform::Report(
      "highlight",
      js::NewObject(
          "rect",
          js::NewObject("x", rect.x, "y", rect.y, "w", rect.w, "h", rect.h),
          "name", name, "owner",
          owner ? js::Value(owner->label) : js::Value(js::null)));
  // Only one screen may show the highlight, so a move to another screen hides the frame and tag
  // left behind.
  if (highlighted_ != nullptr && highlighted_ != target) {
    Transaction t;
    highlighted_->box->hidden = true;
    highlighted_->tag->hidden = true;
  }
  const Point origin = target->Origin();
  const Rect local{rect.x - origin.x, rect.y - origin.y, rect.w, rect.h};
  // The box stands 3 points off the element, so a 220 x 44 element gets a 226 x 50 box. The same 3
  // goes to DrawTag as `pad`.
  const Rect b = local.Grown(3);
  const double w = b.w, h = b.h;
  // The real backdrop is not known yet. The last sampled one, even from another element, stands in
  // for it, and the system appearance does so before the first sample succeeds.
  const Backdrop style = last_backdrop_.value_or(
      platform::DarkAppearance() ? Backdrop::kDark : Backdrop::kLight);
  {
    // A highlight shows up in place; only moves of a visible one glide.
    Transaction t(!target->box->hidden, 0.14, kSpring);
    // This has to follow the transaction's construction, which reads the old value to tell a move
    // from a first appearance.
    target->box->hidden = false;
    target->box->SetFrame(b);
    // The three parts meet without overlapping: the outer ring covers 1.5 to 0.5 outside the box,
    // the inner ring's 1.5 border runs from there to 1 inside, and the hair fill begins at 1.
    target->hair->SetFrame({1, 1, w - 2, h - 2});
    target->ring_inner->SetFrame({-0.5, -0.5, w + 1, h + 1});
    target->ring_outer->SetFrame({-1.5, -1.5, w + 3, h + 3});
    // In box coordinates these are the element's own corners, 3 in from the box's edges; each 12 x
    // 12 bracket is centred on one.
    const Point centres[4] = {{3, 3}, {w - 3, 3}, {3, h - 3}, {w - 3, h - 3}};
    for (int i = 0; i < 4; ++i) {
      target->ticks[i]->SetFrame({centres[i].x - 6, centres[i].y - 6, 12, 12});
    }
  }
  {
    Transaction t;
    Style(*target, style);
    DrawTag(*target, local, 3, name, owner);
  }
  highlighted_ = target;
  // A new token makes any sample still running for an earlier highlight stale. Assigning
  // next_sample_ drops a request that has not started yet.
  style_token_ += 1;
  next_sample_ = SampleRequest{rect, target, style_token_};
  Sample();
}

// A sample under way is not cancelled; its result is dropped because highlighted_ no longer
// matches.
void Overlay::Clear() {
  if (highlighted_ != nullptr) {
    Transaction t;
    highlighted_->box->hidden = true;
    highlighted_->tag->hidden = true;
  }
  highlighted_ = nullptr;
}

// At most one sample runs and one waits, so quick pointer moves do not pile up work. If A is being
// sampled while B and then C are highlighted, C replaces B in the queue, A's result fails the
// token check, and C is sampled next.
void Overlay::Sample() {
  if (sampling_ || !next_sample_) return;
  const SampleRequest request = *next_sample_;
  next_sample_.reset();
  sampling_ = true;
  std::weak_ptr<Overlay*> weak = alive_;
  // The sampler is copied into the task, so the background thread does not touch the overlay's
  // members.
  platform::InBackground([weak, request, backdrop = backdrop_] {
    std::optional<Backdrop> result = backdrop(request.rect);
    platform::OnMain([weak, request, result] {
      auto self = weak.lock();
      if (!self) return;
      Overlay& o = **self;
      // Cleared before the Sample call below, which would otherwise return at once and leave the
      // waiting request stuck. That call is made even when the result failed or was stale.
      o.sampling_ = false;
      if (result && o.style_token_ == request.token &&
          o.highlighted_ == request.layer) {
        o.last_backdrop_ = result;
        Transaction t;
        o.Style(*request.layer, *result);
      }
      o.Sample();
    });
  });
}

// The brackets carry a shadow of the opposite tone, so they stay visible where the backdrop
// differs from the sample. A busy backdrop takes the light scheme's ink brackets with a stronger
// white hair and outer ring.
void Overlay::Style(ScreenLayer& layer, Backdrop backdrop) {
  const Color ink = Ink(), white = White(), black = Grey(0);
  Color hair, inner, outer, tick, shadow;
  switch (backdrop) {
    case Backdrop::kLight:
      hair = ink.WithAlpha(0.10), inner = ink.WithAlpha(0.55);
      outer = white.WithAlpha(0.60), tick = ink, shadow = white;
      break;
    case Backdrop::kDark:
      hair = white.WithAlpha(0.12), inner = white.WithAlpha(0.70);
      outer = black.WithAlpha(0.60), tick = white, shadow = black;
      break;
    case Backdrop::kBusy:
      hair = white.WithAlpha(0.28), inner = ink.WithAlpha(0.60);
      outer = white.WithAlpha(0.75), tick = ink, shadow = white;
      break;
  }
  layer.hair->background = hair;
  layer.ring_inner->border_color = inner;
  layer.ring_outer->border_color = outer;
  for (auto& t : layer.ticks) {
    t->stroke = tick;
    t->shadow_color = shadow;
  }
}

void Overlay::DrawTag(ScreenLayer& layer, Rect r, double pad,
                      const std::string& name,
                      const std::optional<Session>& owner) {
  Assets& assets = Assets::Shared();
  const platform::Font font = assets.Tabular(12, "Medium");
  // The size is that of the element, not of the padded box, and fractions are cut off: a width of
  // 119.9 reads 119.
  const std::string size = std::to_string(static_cast<int64_t>(r.w)) +
                           "\u00d7" + std::to_string(static_cast<int64_t>(r.h));
  std::vector<Piece> pieces{
      IconPiece{assets.Icon("mark", false, "#fff"), 13},
      GapPiece{6},
      TextPiece{name, font, Grey(1)},
      GapPiece{6},
      TextPiece{size, font, Grey(1, 0.55)},
  };
  if (owner) {
    pieces.push_back(GapPiece{6});
    pieces.push_back(RulePiece{Grey(1, 0.17), 7});
    pieces.push_back(IconPiece{
        assets.Icon(owner->harness.value_or(""), true, "#d9d9d9"), 12});
    pieces.push_back(GapPiece{5});
    pieces.push_back(TextPiece{owner->label, font, Grey(1, 0.85)});
  }
  const double screen_w = layer.screen.frame.w, screen_h = layer.screen.frame.h;
  // The row has 6 points before it and 8 after. A row wider than 70% of the screen is not
  // shortened; the pill clips its right end, so the name survives longest.
  const double w = std::min(Width(pieces) + 6 + 8, 0.7 * screen_w);
  auto image = Pill({w, 24}, 7, layer.screen.scale,
                    [&](platform::Canvas& c) { DrawRow(c, pieces, 6, 24); });
  // When no image could be made the contents are emptied, so that the previous element's tag is
  // not shown for this one.
  layer.tag->contents =
      image ? std::make_shared<const platform::Image>(std::move(*image))
            : nullptr;
  // The tag, 24 high, normally sits 6 above the box: an element at y 100 puts it at 67 to 91, with
  // the box starting at 97. At y 40 or less it goes 6 below the box instead, but no lower than 30
  // from the screen's bottom.
  const double y =
      r.y <= 40 ? std::min(r.MaxY() + pad + 6, screen_h - 30) : r.y - pad - 30;
  // The right limit is applied first and the left one last, so the tag's start stays at least 4
  // points in. On a screen 1440 wide, a 200-wide tag for an element at x 1400 moves back to 1236.
  const double x = std::max(4.0, std::min(r.x - pad, screen_w - w - 4));
  layer.tag->SetFrame({x, y, w, 24});
  layer.tag->hidden = false;
}

void Overlay::Demo() {
  std::weak_ptr<Overlay*> weak = alive_;
  const Session owner{"s", "claude \u00b7 kestrine", "claude"};
  Toast(js::NewObject("label", "claude \u00b7 kestrine", "harness", "claude",
                      "id", "kst_5", "tag", "button"),
        Rect{200, 200, 120, 32}, std::nullopt);
  // One timeline: the highlight flips between two elements every 1.2 s,
  // and five frames are taken around the first two flips. Each step is
  // due at its time from the start and is set going by the one before, so
  // that however late the main thread runs, they keep their order.
  struct Step {
    int at_ms;
    int frame;  // the frame to write, or -1 for a flip
  };
  static constexpr Step kSteps[] = {{300, 0},  {1200, -1}, {1400, 1}, {1500, 2},
                                    {1600, 3}, {2400, -1}, {2500, 4}};
  constexpr size_t kCount = std::size(kSteps);
  // Past the listed steps, a flip every 1.2 s.
  auto at_ms = [](size_t i) {
    return i < kCount ? kSteps[i].at_ms
                      : kSteps[kCount - 2].at_ms +
                            1200 * static_cast<int>(i - kCount + 2);
  };
  const auto start = std::chrono::steady_clock::now();
  // Shared, so that copies of the function go on from the same step.
  auto next = std::make_shared<size_t>(0);
  // The function holds itself only weakly, as a strong reference would form a cycle and never be
  // freed. demo_tick_ is the owner, and once it is gone a pending step ends the chain.
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [weak, owner, start, next, at_ms,
           tick_weak = std::weak_ptr<std::function<void()>>(tick)] {
    auto self = weak.lock();
    auto again = tick_weak.lock();
    if (!self || !again) return;
    Overlay& o = **self;
    const size_t i = (*next)++;
    if (i < kCount && kSteps[i].frame >= 0) {
      Capture::DemoShot("demo-" + std::to_string(kSteps[i].frame) + ".png");
    } else {
      if (!o.demo_flag_) {
        o.Highlight({360, 260, 220, 44}, "button \"Place order\"", owner);
      } else {
        o.Highlight({200, 200, 120, 32}, "staticText \"Total\"", owner);
      }
      o.demo_flag_ = !o.demo_flag_;
    }
    // Counted from the start and not from now, so delays do not add up; a step that is already
    // late waits 0 ms.
    const auto due = start + std::chrono::milliseconds(at_ms(i + 1));
    const auto wait =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(
                     due - std::chrono::steady_clock::now()));
    platform::OnMainAfter(wait, *again);
  };
  demo_tick_ = tick;
  platform::OnMainAfter(std::chrono::milliseconds(at_ms(0)), *tick);
}

}  // namespace kst::mac
