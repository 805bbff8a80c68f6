// The overlay the user sees while picking: around the element under the
// pointer a rounded frame with corner brackets, beside it a dark tag with
// the element's role and name, its size and the session that would
// receive it; in the bottom-right corner the toasts; by the pointer the
// narration waveform. One transparent click-through panel per screen
// holds it all. Main thread only.
//
// Rectangles from callers are global points with the origin at the top
// left of the main display; AppKit's bottom-left frames appear only here,
// through ToAppKit.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "js/value.h"
#include "mac/app/picking/capture.h"
#include "mac/app/picking/overlay_kit.h"
#include "mac/app/shell/session.h"
#include "mac/platform/layers.h"
#include "mac/platform/screens.h"

namespace kst::mac {

// A global top-left rectangle in AppKit's bottom-left space.
platform::Rect ToAppKit(platform::Rect rect);

// The overlay's layers on one screen.
struct ScreenLayer {
  explicit ScreenLayer(const platform::Screen& screen);
  // The screen's top-left corner in global top-left coordinates.
  platform::Point Origin() const;

  platform::Screen screen;
  std::unique_ptr<platform::Panel> panel;
  std::shared_ptr<platform::Layer> root, canvas, box, ring_outer, ring_inner,
      hair, tag, toast, wave;
  std::array<std::shared_ptr<platform::Layer>, 4> ticks, bars;
};

class Overlay {
 public:
  static Overlay& Shared();
  // An overlay of its own (tests); `backdrop` samples what lies behind a
  // rectangle (Capture::Backdrop for the shared one) and runs off the main
  // queue.
  explicit Overlay(
      std::function<std::optional<Backdrop>(platform::Rect)> backdrop);

  // Builds the panels, runs the demo when KESTRINE_OVERLAY_DEMO is set,
  // and rebuilds on every change of the screens.
  void Start();
  // Shows the highlight around `rect` with the tag `name` and, when given,
  // the session a pick would go to.
  void Highlight(platform::Rect rect, const std::string& name,
                 const std::optional<Session>& owner);
  // Hides the highlight and its tag at once.
  void Clear();
  // The layer of the screen holding `rect` (of the pointer when none);
  // none without screens.
  ScreenLayer* LayerFor(std::optional<platform::Rect> rect);

  const std::vector<std::unique_ptr<ScreenLayer>>& layers() const {
    return layers_;
  }
  ScreenLayer* highlighted() const { return highlighted_; }
  std::optional<Backdrop> last_backdrop() const { return last_backdrop_; }

  // Rebuilds the panels for the current screens, forgetting the highlight.
  void Build();

  // Shows a toast on the screen of `near` (of the pointer when none) for
  // `seconds`, else 5 s for an error and 2.2 s for the rest. Of `spec`
  // only text values count: "error", "text", "to", "lead", "harness",
  // "label", "id", "tag".
  void Toast(const js::Object& spec, std::optional<platform::Rect> near,
             std::optional<double> seconds);
  ScreenLayer* toast_on() const { return toast_on_; }
  // How long the last toast stays.
  double toast_seconds() const { return toast_seconds_; }

  // Shows the narration waveform by the pointer and runs it once per frame
  // until HidePill; nothing while it runs.
  void StartWave();
  // Stops the waveform and shrinks it away.
  void HidePill();
  // Bars idle in a slow wave instead of following the microphone.
  bool thinking = false;
  ScreenLayer* wave_on() const { return wave_on_; }
  // One frame of the waveform, `levels` the microphone's and `t` seconds
  // of the media clock (tests drive frames themselves).
  void TickWave(const std::array<float, 4>& levels, double t);
  const std::array<double, 4>& shown() const { return shown_; }

 private:
  void Sample();
  void Style(ScreenLayer& layer, Backdrop backdrop);
  void DrawTag(ScreenLayer& layer, platform::Rect r, double pad,
               const std::string& name, const std::optional<Session>& owner);
  void Demo();
  void Present(ScreenLayer& layer, platform::Size size, double seconds,
               const std::function<void(platform::Canvas&)>& draw);
  void WaveIn(ScreenLayer& layer);
  void Frame();

  std::function<std::optional<Backdrop>(platform::Rect)> backdrop_;
  std::vector<std::unique_ptr<ScreenLayer>> layers_;
  ScreenLayer* highlighted_ = nullptr;
  std::optional<Backdrop> last_backdrop_;
  uint64_t style_token_ = 0;  // 0: none yet
  bool sampling_ = false;
  struct SampleRequest {
    platform::Rect rect;
    ScreenLayer* layer;
    uint64_t token;
  };
  std::optional<SampleRequest> next_sample_;
  bool demo_flag_ = false;
  std::shared_ptr<std::function<void()>> demo_tick_;
  ScreenLayer* toast_on_ = nullptr;
  double toast_seconds_ = 0;
  uint64_t toast_timer_ = 0;  // the armed timer's number; 0 when none
  ScreenLayer* wave_on_ = nullptr;
  uint64_t wave_link_ = 0;   // the running frame loop's number; 0 when none
  uint64_t wave_links_ = 0;  // loops started so far
  std::array<double, 4> shown_{0, 0, 0, 0};
  std::shared_ptr<std::function<void()>> wave_frame_;
  // Outlives every task that holds a weak copy: they find it gone.
  std::shared_ptr<Overlay*> alive_ = std::make_shared<Overlay*>(this);
};

}  // namespace kst::mac
