// The toasts and the narration waveform, in the overlay's panels.
#include <chrono>
#include <cmath>

#include "mac/app/picking/overlay.h"
#include "mac/app/voice/recorder.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/probes.h"

namespace kst::mac {
namespace {

using platform::Canvas;
using platform::Grey;
using platform::Rect;
using platform::Transaction;

// A missing key and a value of another type both give nullopt, so callers fall back the same way
// for either. An empty string still counts as present.
std::optional<std::string> TextOf(const js::Object& spec,
                                  std::string_view key) {
  const js::Value& v = spec.Get(key);
  if (!v.IsString()) return std::nullopt;
  return v.AsString();
}

// Monotonic, so setting the wall clock cannot make the waveform jump: the value is only the phase
// of the sine in TickWave.
double MediaSeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Builds a row of pieces, measures it and hands it to Present. The first usable key of "error",
// "text" and "to" decides the wording; with none of them the row names the harness and its label.
void Overlay::Toast(const js::Object& spec, std::optional<Rect> near,
                    std::optional<double> seconds) {
  ScreenLayer* target = LayerFor(near);
  if (target == nullptr) return;
  // A harness cannot read the toast's pixels back as words.
  platform::Report("toast", spec);
  Assets& assets = Assets::Shared();
  const std::optional<std::string> error = TextOf(spec, "error");
  const platform::Font f = assets.Inter(13, "Medium");
  const platform::Font bang = assets.Inter(11, "SemiBold");
  auto check = assets.Icon("check", false, "#111014");
  const bool has_error = error.has_value();
  // The lambda captures by value, so each copy of the row carries the font and icon it paints
  // with.
  CustomPiece badge{
      18, 18, [has_error, bang, check](Canvas& c, Rect r) {
        c.FillEllipse(r, has_error ? platform::Rgb255(229, 72, 77) : White());
        if (has_error) {
          const platform::Size s = platform::MeasureText("!", bang);
          c.DrawText("!", bang, Grey(1),
                     {r.x + r.w / 2 - s.w / 2, r.y + r.h / 2 - s.h / 2});
        } else if (check) {
          // Inset by 3.5 pt a side, the check gets 11 pt of the 18-pt disc. Without the icon the
          // disc stays blank.
          c.DrawGraphic(*check, r.Grown(-3.5));
        }
      }};
  const auto text = TextOf(spec, "text");
  const auto to = TextOf(spec, "to");
  std::vector<Piece> row{badge, GapPiece{10}};
  bool chip = false;
  if (error) {
    row.push_back(TextPiece{*error, f, Grey(1)});
  } else if (text) {
    row.push_back(TextPiece{*text, f, Grey(1)});
  } else if (to) {
    row.push_back(TextPiece{*to, f, Grey(1)});
    chip = true;
  } else {
    row.push_back(
        TextPiece{TextOf(spec, "lead").value_or("sent to "), f, Grey(1)});
    row.push_back(IconPiece{
        assets.Icon(TextOf(spec, "harness").value_or(""), true, "#fff"), 14});
    row.push_back(GapPiece{6});
    row.push_back(TextPiece{TextOf(spec, "label").value_or(""), f, Grey(1)});
    chip = true;
  }
  const auto id = TextOf(spec, "id");
  // A message ("text" present at all, of any type) never carries a chip.
  if (error) chip = false;
  // For example "to" with "text": 5 and an id shows the words of "to" but no chip. An empty id
  // adds no chip either.
  if (chip && !spec.Has("text") && id && !id->empty()) {
    std::vector<Piece> chip_row{
        IconPiece{assets.Icon("mark", false, "#fff"), 12},
        GapPiece{5},
        TextPiece{*id + " ", assets.Tabular(12, "Regular"), Grey(1, 0.65)},
        TextPiece{TextOf(spec, "tag").value_or(""),
                  assets.Tabular(12, "Medium"), Grey(1)},
    };
    row.push_back(GapPiece{10});
    row.push_back(
        CustomPiece{Width(chip_row) + 5 + 7, 22, [chip_row](Canvas& c, Rect r) {
                      c.StrokeRoundedRect(r.Grown(-0.5), 5.5, 1, Grey(1, 0.22));
                      // DrawRow is given only an x offset and a height, so the origin moves to the
                      // chip's corner, and is put back for whatever is drawn next.
                      c.Save();
                      c.Translate(r.x, r.y);
                      DrawRow(c, chip_row, 5, 22);
                      c.Restore();
                    }});
  }
  // The 10 matches the inset passed to DrawRow below and the 12 is the right margin. On a screen
  // 1000 pt wide the pill stops at 700; the row itself is not shortened.
  const double width =
      std::min(Width(row) + 10 + 12, 0.7 * target->screen.frame.w);
  // An explicit duration wins, even for an error.
  const double duration = seconds ? *seconds : error ? 5.0 : 2.2;
  Present(*target, {width, 40}, duration,
          [row](Canvas& c) { DrawRow(c, row, 10, 40); });
}

// Shows one toast at a time across the screens: the previous screen's is hidden first, then the
// image is replaced and a timer armed to hide it.
void Overlay::Present(ScreenLayer& layer, platform::Size size, double seconds,
                      const std::function<void(Canvas&)>& draw) {
  {
    Transaction t;
    if (toast_on_ != nullptr && toast_on_ != &layer)
      toast_on_->toast->hidden = true;
    toast_on_ = &layer;
    auto image = Pill(size, 12, layer.screen.scale, draw);
    layer.toast->contents =
        image ? std::make_shared<const platform::Image>(std::move(*image))
              : nullptr;
    // Placed in the screen's own coordinates: a 200 x 40 toast on a 1000 x 700 screen lands at
    // 784, 644.
    layer.toast->SetFrame({layer.screen.frame.w - 16 - size.w,
                           layer.screen.frame.h - 16 - size.h, size.w, size.h});
    layer.toast->hidden = false;
  }
  // The rise: up 8 pt while fading in.
  layer.toast->animations["rise"] = 0.22;
  toast_seconds_ = seconds;
  // Timers are not cancelled, only outnumbered. If toast 1 asks for 0.1 s and toast 2 for 0.6 s,
  // the first timer finds the counter at 2 and leaves the second toast alone.
  const uint64_t timer = ++toast_timer_;
  std::weak_ptr<Overlay*> weak = alive_;
  ScreenLayer* on = &layer;
  platform::OnMainAfter(std::chrono::milliseconds(
                            static_cast<int64_t>(std::llround(seconds * 1000))),
                        [weak, timer, on] {
                          auto self = weak.lock();
                          if (!self) return;
                          Overlay& o = **self;
                          // A newer toast (or a rebuild) has taken over this
                          // timer's job.
                          if (o.toast_timer_ != timer) return;
                          bool live = false;
                          // The raw pointer is only compared until it is found among the current
                          // layers, since its layer may be gone by now.
                          for (auto& l : o.layers_)
                            live = live || l.get() == on;
                          if (!live) return;
                          Transaction t;
                          on->toast->hidden = true;
                          if (o.toast_on_ == on) o.toast_on_ = nullptr;
                        });
}

// Does nothing while a loop is running. With no layers wave_link_ stays 0, so a later call can
// still start one.
void Overlay::StartWave() {
  if (wave_link_ != 0) return;
  if (layers_.empty()) return;
  // A frame of a stopped loop may still be queued when the next loop starts. Its older number no
  // longer matches wave_link_, so it ends and two loops never tick together.
  const uint64_t link = ++wave_links_;
  wave_link_ = link;
  std::weak_ptr<Overlay*> weak = alive_;
  // The display link: one frame about every 1/60 s while this loop is the
  // running one.
  auto frame = std::make_shared<std::function<void()>>();
  *frame = [weak, link,
            frame_weak = std::weak_ptr<std::function<void()>>(frame)] {
    auto self = weak.lock();
    auto next = frame_weak.lock();
    if (!self || !next || (*self)->wave_link_ != link) return;
    (*self)->Frame();
    platform::OnMainAfter(std::chrono::milliseconds(16), *next);
  };
  // wave_frame_ is the lasting owner. The function holds itself weakly, as a strong capture would
  // be a cycle that is never freed.
  wave_frame_ = frame;
  (*frame)();
}

void Overlay::Frame() { TickWave(Recorder::Shared().Bands(), MediaSeconds()); }

// Moves the pill to the pointer and eases each bar one step. The step is per call, not per elapsed
// time, so the frame rate sets how fast the bars move.
void Overlay::TickWave(const std::array<float, 4>& levels, double t) {
  const platform::Point pointer = platform::MouseLocation();
  // A pointer outside every screen leaves the pill on the layer it was on.
  ScreenLayer* target = wave_on_;
  for (auto& l : layers_) {
    if (l->screen.frame.Contains(pointer)) {
      target = l.get();
      break;
    }
  }
  if (target == nullptr) return;
  Transaction tx;
  if (wave_on_ != nullptr && wave_on_ != target) wave_on_->wave->hidden = true;
  // Must come before wave_on_ is updated, so the entrance plays on a change of layer and not on
  // every frame.
  if (wave_on_ != target) WaveIn(*target);
  wave_on_ = target;
  const Rect& sf = target->screen.frame;
  const Rect old = target->wave->frame;
  // The pointer's y counts upwards and the layer's downwards. With a screen top at 600, a pointer
  // at 500, 300 puts the pill at 508, 312.
  target->wave->SetFrame(
      {pointer.x - sf.x + 8, sf.MaxY() - pointer.y + 12, old.w, old.h});
  for (int i = 0; i < 4; ++i) {
    // Thinking runs a sine of 0 to 4 along the bars. Otherwise full level gives 11 in the middle
    // and 8.8 outside, which the 3 added below makes 14 and 11.8.
    double goal = thinking ? (std::sin(4 * t + 0.9 * i) + 1) / 2 * 4
                           : levels[i] * 11 * (i == 1 || i == 2 ? 1.0 : 0.8);
    goal += 3;
    // Rises cover 85% of the gap per call and falls 30%: from 14, one silent frame leaves 10.7.
    const double k = shown_[i] < goal ? 0.85 : 0.3;
    shown_[i] += (goal - shown_[i]) * k;
    const double h = std::clamp(shown_[i], 3.0, 14.0);
    auto& bar = target->bars[i];
    bar->SetFrame({bar->frame.x, (18 - h) / 2, 2, h});
  }
}

void Overlay::WaveIn(ScreenLayer& layer) {
  platform::Layer& wave = *layer.wave;
  // Undoes what HidePill leaves behind: its shrink animation, zero opacity and half scale.
  wave.animations.erase("inout");
  wave.opacity = 1;
  wave.scale = 1;
  wave.hidden = false;
  // A spring of scale up to 1 (damping 14, stiffness 320, mass 0.6) with a
  // 0.12 s fade in; it settles in about half a second.
  wave.animations["inout"] = 0.5;
}

// Stops the loop first, even when no pill is showing. wave_on_ is cleared at once rather than
// after the shrink, so a restart in between runs WaveIn again.
void Overlay::HidePill() {
  wave_link_ = 0;
  wave_frame_.reset();
  if (wave_on_ == nullptr) return;
  ScreenLayer* layer = wave_on_;
  wave_on_ = nullptr;
  {
    Transaction t;
    layer->wave->opacity = 0;
    layer->wave->scale = 0.5;
    layer->wave->animations["inout"] = 0.16;
  }
  std::weak_ptr<Overlay*> weak = alive_;
  platform::OnMainAfter(std::chrono::milliseconds(160), [weak, layer] {
    auto self = weak.lock();
    if (!self) return;
    Overlay& o = **self;
    // Back on this layer meanwhile: the pill stays.
    if (o.wave_on_ == layer) return;
    // As with the toast, the layer is touched only if it is still one of the overlay's.
    for (auto& l : o.layers_) {
      if (l.get() == layer) {
        Transaction t;
        layer->wave->hidden = true;
      }
    }
  });
}

}  // namespace kst::mac
