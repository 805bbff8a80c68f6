#include "mac/app/picking/overlay.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/env.h"
#include "base/subprocess.h"
#include "mac/app/test_app.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"
#include "paths/paths.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/testkit.h"
#include "thumb/png_read.h"

namespace kst::mac {
namespace {

using platform::Rect;
using std::chrono::milliseconds;

class OverlayTest : public ::testing::Test {
 protected:
  ~OverlayTest() override { headless::SetWorld(headless::World{}); }
  static void Use(const std::string& json) {
    auto world = headless::ParseWorld(json);
    ASSERT_TRUE(world) << world.error().message();
    headless::SetWorld(std::move(*world));
  }
  static std::optional<Backdrop> NoSample(Rect) { return std::nullopt; }
};

// Two screens side by side: 1000 x 700 and a second one right of it.
constexpr const char* kTwoScreens =
    R"({"screens": [{"x": 0, "y": 0, "w": 1000, "h": 700},
                    {"x": 1000, "y": 0, "w": 800, "h": 600, "scale": 2}]})";

TEST_F(OverlayTest, TagSitsAboveOrBelowAndStaysOnScreen) {
  Use(kTwoScreens);
  Overlay overlay(NoSample);
  overlay.Build();
  const Session owner{"s", "claude \u00b7 kestrine", "claude"};
  struct Case {
    const char* name;
    Rect rect;
    bool below;
    std::optional<double> x;  // where the tag starts, when it is pinned
  } cases[] = {
      {"room above", {300, 300, 120, 32}, false, 297},
      {"near the top", {300, 40, 120, 32}, true, 297},
      {"at the bottom of the screen", {300, -10, 120, 700}, true, std::nullopt},
      {"left edge", {1, 300, 50, 20}, false, 4},
      {"right edge", {960, 300, 30, 20}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    overlay.Highlight(c.rect, "button \"Place order\"", owner);
    ScreenLayer* l = overlay.highlighted();
    ASSERT_EQ(l, overlay.layers()[0].get()) << c.name;
    const Rect tag = l->tag->frame;
    EXPECT_FALSE(l->tag->hidden) << c.name;
    EXPECT_EQ(tag.h, 24) << c.name;
    if (c.below) {
      EXPECT_EQ(tag.y, std::min(c.rect.MaxY() + 3 + 6, 700.0 - 30)) << c.name;
    } else {
      EXPECT_EQ(tag.MaxY(), c.rect.y - 3 - 6) << c.name;
    }
    EXPECT_GE(tag.x, 4) << c.name;
    EXPECT_LE(tag.MaxX(), 1000 - 4) << c.name;
    if (c.x) {
      EXPECT_EQ(tag.x, *c.x) << c.name;
    }
    // The pill image is drawn at the screen's scale.
    ASSERT_TRUE(l->tag->contents) << c.name;
    EXPECT_EQ(l->tag->contents->height, 24) << c.name;
  }
}

TEST_F(OverlayTest, HighlightShowsInPlaceThenGlidesAndMovesBetweenScreens) {
  Use(kTwoScreens);
  Overlay overlay(NoSample);
  overlay.Build();
  overlay.Highlight({100, 100, 50, 20}, "button", std::nullopt);
  ScreenLayer* first = overlay.layers()[0].get();
  EXPECT_EQ(first->box->frame, (Rect{97, 97, 56, 26}));
  EXPECT_EQ(first->box->frame_glide, 0);
  EXPECT_EQ(first->ticks[3]->frame, (Rect{56 - 3 - 6, 26 - 3 - 6, 12, 12}));
  overlay.Highlight({200, 100, 50, 20}, "button", std::nullopt);
  EXPECT_EQ(first->box->frame_glide, 0.14);

  // On the second screen (at 2x): the first screen's highlight goes, the
  // tag image has twice the pixels, coordinates are the screen's own.
  overlay.Highlight({1100, 50, 60, 30}, "cell", std::nullopt);
  ScreenLayer* second = overlay.layers()[1].get();
  EXPECT_EQ(overlay.highlighted(), second);
  EXPECT_TRUE(first->box->hidden);
  EXPECT_TRUE(first->tag->hidden);
  EXPECT_EQ(second->box->frame, (Rect{97, 47, 66, 36}));
  EXPECT_EQ(second->box->frame_glide, 0);
  EXPECT_EQ(second->tag->contents->height, 48);

  // Off every screen: the first one shows it.
  overlay.Highlight({5000, 5000, 10, 10}, "x", std::nullopt);
  EXPECT_EQ(overlay.highlighted(), first);

  overlay.Clear();
  EXPECT_EQ(overlay.highlighted(), nullptr);
  EXPECT_TRUE(first->box->hidden);
  EXPECT_TRUE(first->tag->hidden);
}

TEST_F(OverlayTest, StyleStartsFromTheAppearanceAndFollowsTheNewestSample) {
  Use(R"({"dark": true})");
  // Captures wait until the test lets them go, one at a time.
  struct Gate {
    task::Mutex mu;
    task::CondVar cv;
    int released GUARDED_BY(mu) = 0;
  } gate;
  std::atomic<int> captures = 0;
  Overlay overlay([&](Rect rect) -> std::optional<Backdrop> {
    const int n = ++captures;
    task::MutexLock lock(&gate.mu);
    while (gate.released < n) gate.cv.Wait(&gate.mu);
    return rect.x == 1 ? Backdrop::kBusy : Backdrop::kLight;
  });
  overlay.Build();
  ScreenLayer* l = overlay.layers()[0].get();
  overlay.Highlight({1, 100, 50, 20}, "a", std::nullopt);
  // Dark until a sample says otherwise.
  EXPECT_EQ(l->hair->background, White().WithAlpha(0.12));
  overlay.Highlight({2, 100, 50, 20}, "b", std::nullopt);
  overlay.Highlight({3, 100, 50, 20}, "c", std::nullopt);
  auto release = [&] {
    task::MutexLock lock(&gate.mu);
    ++gate.released;
    gate.cv.SignalAll();
  };
  // The first capture's answer belongs to a superseded highlight: dropped.
  release();
  ASSERT_TRUE(headless::RunMainUntil([&] { return captures == 2; },
                                     milliseconds(30000)));
  EXPECT_EQ(overlay.last_backdrop(), std::nullopt);
  release();
  ASSERT_TRUE(headless::RunMainUntil(
      [&] { return overlay.last_backdrop().has_value(); },
      milliseconds(30000)));
  EXPECT_EQ(captures, 2);  // the middle request never ran
  EXPECT_EQ(overlay.last_backdrop(), Backdrop::kLight);
  EXPECT_EQ(l->hair->background, Ink().WithAlpha(0.10));
  EXPECT_EQ(l->ticks[0]->stroke, Ink());
}

TEST_F(OverlayTest, ToastsSayWhereAPickWent) {
  Use(R"({"screens": [{"x": 0, "y": 0, "w": 1000, "h": 700}]})");
  Overlay overlay(NoSample);
  overlay.Build();
  ScreenLayer* l = overlay.layers()[0].get();
  auto width = [&](const js::Object& spec, std::optional<double> seconds = {}) {
    overlay.Toast(spec, std::nullopt, seconds);
    EXPECT_FALSE(l->toast->hidden);
    EXPECT_EQ(l->toast->frame.h, 40);
    // Bottom-right corner, 16 pt in.
    EXPECT_EQ(l->toast->frame.MaxX(), 1000 - 16);
    EXPECT_EQ(l->toast->frame.MaxY(), 700 - 16);
    return l->toast->frame.w;
  };
  const double sent =
      width(js::NewObject("harness", "claude", "label", "claude"));
  EXPECT_EQ(overlay.toast_seconds(), 2.2);
  const double with_chip = width(js::NewObject(
      "harness", "claude", "label", "claude", "id", "kst_5", "tag", "button"));
  EXPECT_GT(with_chip, sent + 40);
  EXPECT_EQ(width(js::NewObject("harness", "claude", "label", "claude", "id",
                                "", "tag", "button")),
            sent);
  // A message never carries a chip.
  const double text = width(js::NewObject("text", "Copied"));
  EXPECT_EQ(width(js::NewObject("text", "Copied", "id", "kst_5")), text);
  const double to = width(js::NewObject("to", "added to your narration"));
  EXPECT_GT(
      width(js::NewObject("to", "added to your narration", "id", "kst_5")),
      to + 40);
  width(js::NewObject("error", "The hub is not running"));
  EXPECT_EQ(overlay.toast_seconds(), 5);
  width(js::NewObject("error", "x"), 1.5);
  EXPECT_EQ(overlay.toast_seconds(), 1.5);
  // Cut to 0.7 of the screen's width.
  EXPECT_EQ(width(js::NewObject("text", std::string(400, 'w'))), 700);
  // A spec without a usable key still says something.
  EXPECT_GT(width(js::NewObject("lead", 5)), 60);

  // The second of two toasts stays its own full time.
  overlay.Toast(js::NewObject("text", "one"), std::nullopt, 0.1);
  overlay.Toast(js::NewObject("text", "two"), std::nullopt, 0.6);
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(headless::RunMainUntil([&] { return l->toast->hidden; },
                                     milliseconds(30000)));
  EXPECT_GE(std::chrono::steady_clock::now() - second, milliseconds(590));
  EXPECT_EQ(overlay.toast_on(), nullptr);
}

TEST_F(OverlayTest, WaveBarsRiseFastFallSlowAndSettle) {
  Use(R"({"pointer": {"x": 500, "y": 300}})");
  Overlay overlay(NoSample);
  overlay.Build();
  auto settle = [&](std::array<float, 4> levels) {
    for (int i = 0; i < 60; ++i) overlay.TickWave(levels, 0);
    std::array<double, 4> h;
    for (int i = 0; i < 4; ++i) h[i] = overlay.wave_on()->bars[i]->frame.h;
    return h;
  };
  auto loud = settle({1, 1, 1, 1});
  EXPECT_NEAR(loud[0], 11.8, 0.01);
  EXPECT_NEAR(loud[1], 14, 0.01);
  EXPECT_NEAR(loud[2], 14, 0.01);
  EXPECT_NEAR(loud[3], 11.8, 0.01);
  // Falling takes longer than rising: one frame of silence keeps most.
  overlay.TickWave({0, 0, 0, 0}, 0);
  EXPECT_GT(overlay.wave_on()->bars[1]->frame.h, 10);
  auto silent = settle({0, 0, 0, 0});
  for (double h : silent) EXPECT_NEAR(h, 3, 0.01);
  // Centred in the 18-pt pill, which sits 8 right of and 12 below the
  // pointer.
  EXPECT_NEAR(overlay.wave_on()->bars[0]->frame.y, 7.5, 0.01);
  EXPECT_EQ(overlay.wave_on()->wave->frame.x, 508);
  EXPECT_EQ(overlay.wave_on()->wave->frame.y, 312);
  overlay.thinking = true;
  for (double t = 0; t < 3; t += 0.05) {
    overlay.TickWave({1, 1, 1, 1}, t);
    for (auto& bar : overlay.wave_on()->bars) {
      EXPECT_GE(bar->frame.h, 3);
      EXPECT_LE(bar->frame.h, 7.01);
    }
  }

  // Back within the shrink's 0.16 s: the pill stays.
  ScreenLayer* l = overlay.wave_on();
  overlay.HidePill();
  overlay.StartWave();
  ASSERT_EQ(overlay.wave_on(), l);
  bool waited = headless::RunMainUntil([] { return false; }, milliseconds(400));
  EXPECT_FALSE(waited);
  EXPECT_FALSE(l->wave->hidden);
  overlay.HidePill();
  ASSERT_TRUE(headless::RunMainUntil([&] { return l->wave->hidden; },
                                     milliseconds(30000)));
}

// The demo frames, from the real app: the highlight and its tag over the
// desktop, and the toast of a sent pick.
TEST(OverlayDemoTest, WritesFramesShowingTheHighlightAndItsTag) {
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("home");
  std::filesystem::create_directories(home);
  const std::string world = tmp.Write(
      "world.json",
      R"({"screens": [{"x": 0, "y": 0, "w": 800, "h": 500, "fill": "#e8e8ec"}]})");
  const std::string app =
      paths::Dir(testkit::KstPath()) + "/Kestrine.app/Contents/MacOS/Kestrine";
  // None of this environment's KESTRINE_ settings, only the test's.
  ProcessOptions o;
  o.argv = {app};
  o.env.emplace();
  for (const std::string& e : CurrentEnvironment()) {
    if (!e.starts_with("KESTRINE_")) o.env->push_back(e);
  }
  o.set_env = testkit::OwnHome(tmp.Sub("user"));
  o.set_env.insert(o.set_env.end(), {{"KESTRINE_HOME", home},
                                     {"KESTRINE_WORLD", world},
                                     {"KESTRINE_CLI", IdleCli(tmp)},
                                     {"KESTRINE_OVERLAY_DEMO", "1"}});
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child) << child.error().message();
  const bool done = testkit::WaitUntil(
      [&] { return std::filesystem::exists(home + "/demo-4.png"); },
      std::chrono::seconds(60));
  child->Kill(SIGTERM);
  child->Wait();
  ASSERT_TRUE(done);

  auto frame = [&](int i) {
    auto image = thumb::ReadPngFitted(
        home + "/demo-" + std::to_string(i) + ".png", thumb::kMaxPngSide);
    EXPECT_TRUE(image) << i;
    return image.value_or(thumb::Image{});
  };
  auto dark = [](const thumb::Image& im, int x, int y) {
    const size_t k = static_cast<size_t>((y * im.width + x) * 3);
    return im.rgb[k] < 40 && im.rgb[k + 1] < 40 && im.rgb[k + 2] < 40;
  };
  const thumb::Image first = frame(0), button = frame(1), total = frame(4);
  ASSERT_EQ(button.width, 800);
  ASSERT_EQ(button.height, 500);
  // The toast in the bottom-right corner from the start.
  EXPECT_TRUE(dark(first, 790 - 16 - 5, 500 - 16 - 20));
  // No highlight before the first flip; then the button's tag above it
  // (its left end at 357, 30 pt above 257) and its bracket corner.
  EXPECT_FALSE(dark(first, 362, 240));
  EXPECT_TRUE(dark(button, 362, 240));
  EXPECT_TRUE(dark(button, 355, 300));
  // Then the text's tag, and the toast gone after its 2.2 s.
  EXPECT_TRUE(dark(total, 202, 180));
  EXPECT_FALSE(dark(total, 362, 240));
  EXPECT_FALSE(dark(total, 790 - 16 - 5, 500 - 16 - 20));
}

}  // namespace
}  // namespace kst::mac
