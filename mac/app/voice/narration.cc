#include "mac/app/voice/narration.h"

#include "base/base64.h"
#include "mac/app/shell/hub.h"
#include "mac/app/shell/text.h"

namespace kst::mac {

using std::chrono::milliseconds;

constexpr auto kPickWait = milliseconds(4000);  // longest wait for picks
constexpr auto kTooShort = milliseconds(300);   // a hold shorter, no click

std::shared_ptr<Narration>& Narration::current() {
  static auto* run = new std::shared_ptr<Narration>;
  return *run;
}

Narration::Narration(bool over_setup, bool practice)
    : began_(deps().now()), over_setup_(over_setup), practice_(practice) {}

bool Narration::Current() const {
  return !current() || current().get() == this;
}

void Narration::Begin() {
  if (std::shared_ptr<Narration> previous = current()) {
    current().reset();
    previous->End(true, 0);
  }
  const bool over_setup = deps().over_setup && deps().over_setup();
  const bool practice = over_setup && PracticeSpent() < 3;
  auto run = std::make_shared<Narration>(over_setup, practice);
  current() = run;
  run->Start();
}

void Narration::EndCurrent(bool cancel, int clicks) {
  std::shared_ptr<Narration> run = std::move(current());
  current().reset();
  if (run) run->End(cancel, clicks);
}

void Narration::Start() {
  deps().wave(false);
  Tell(js::NewObject("type", "narrate", "state", "listening"));
  js::Object params =
      js::NewObject("front", deps().front ? deps().front() : js::NewObject());
  if (practice_) params.Set("practice", true);
  std::weak_ptr<Narration> weak = weak_from_this();
  // The run lives until its start reply: a cancelled run sends
  // narrate_cancel from there.
  deps().request("narrate_start", params,
                 [self = shared_from_this()](Result<js::Value> reply) {
                   self->answered_ = true;
                   if (!reply) {
                     self->start_error_ = reply.error().message();
                   } else if (js::Get(*reply, "id").IsString()) {
                     self->id_ = js::Get(*reply, "id").AsString();
                   }
                   if (self->cancelled_) {
                     if (self->id_) {
                       deps().request("narrate_cancel",
                                      js::NewObject("narration", *self->id_),
                                      [](Result<js::Value>) {});
                     }
                   } else {
                     self->Finish();
                   }
                 });
  switch (deps().mic()) {
    case Mic::kNotAsked:
      mic_ = "Allow the microphone, then hold " + deps().narrate_chord() +
             " again";
      deps().ask_mic([](bool allowed) {
        deps().log(allowed ? "microphone allowed" : "microphone denied");
        if (allowed) deps().prepare_mic();
      });
      break;
    case Mic::kAllowed:
      deps().record([weak](bool ok) {
        auto self = weak.lock();
        if (self && !ok) self->mic_ = "Kestrine couldn’t start the microphone";
      });
      break;
    case Mic::kRefused:
      mic_ =
          "Kestrine can’t use the microphone: right-click its menu bar icon → "
          "Allow microphone…";
      break;
  }
}

void Narration::End(bool cancel, int clicks) {
  const auto held = deps().now() - began_;
  deps().stop_record([self = shared_from_this(), cancel, clicks, held](
                         std::string wav, double started_at) {
    if (cancel || (clicks < 1 && held < kTooShort)) {
      self->cancelled_ = true;
      if (self->Current()) deps().hide_pill();
      // A hold merely too short ends silently.
      if (cancel) {
        deps().toast(js::NewObject("text", "Narration cancelled"),
                     std::nullopt);
      }
      self->Tell(js::NewObject("type", "narrate", "state", "cancelled"));
      self->SendCancel();
      return;
    }
    if (self->mic_) {
      self->cancelled_ = true;
      if (self->Current()) deps().hide_pill();
      deps().toast(js::NewObject("error", *self->mic_), std::nullopt);
      self->Tell(js::NewObject("type", "narration", "error", *self->mic_));
      self->SendCancel();
      return;
    }
    self->ended_ = std::make_pair(std::move(wav), started_at);
    self->ended_at_ = deps().now();
    if (self->Current()) deps().wave(true);
    self->Tell(js::NewObject("type", "narrate", "state", "transcribing"));
    deps().after(kPickWait, [self] { self->Finish(); });
    self->Finish();
  });
}

void Narration::SendCancel() {
  if (answered_ && id_) {
    deps().request("narrate_cancel", js::NewObject("narration", *id_),
                   [](Result<js::Value>) {});
  }
}

void Narration::Finish() {
  if (finished_ || cancelled_ || !answered_ || !ended_) return;
  if (inflight_ > 0 && deps().now() - ended_at_ < kPickWait) return;
  finished_ = true;
  if (!id_) {
    if (Current()) deps().hide_pill();
    const std::string message =
        start_error_.value_or("the hub didn't start a narration");
    Tell(js::NewObject("type", "narration", "error", message));
    deps().toast(js::NewObject("error", message), std::nullopt);
    return;
  }
  js::Object params =
      js::NewObject("narration", *id_, "audio", EncodeBase64(ended_->first),
                    "mime", "audio/wav", "startedAt", ended_->second);
  if (practice_) params.Set("practice", true);
  deps().request("narrate_stop", params,
                 [self = shared_from_this()](Result<js::Value> reply) {
                   self->Stopped(std::move(reply));
                 });
}

void Narration::Stopped(Result<js::Value> reply) {
  if (Current()) deps().hide_pill();
  if (!reply) {
    const std::string explained = Explain(reply.error());
    // The setup page tells its user what to do about the failure: it needs
    // the hub's code as well as the words.
    js::Object told = js::NewObject("type", "narration", "error", explained);
    if (std::optional<std::string> code = HubCode(reply.error())) {
      told.Set("code", *code);
    }
    Tell(std::move(told));
    if (practice_) {
      deps().toast(js::NewObject("error", explained), std::nullopt);
      return;
    }
    Failed(reply.error(), *id_, ended_->first);
    return;
  }
  const js::Value result =
      reply->IsObject() ? *reply : js::Value(js::NewObject());
  const js::Value& text_value = js::Get(result, "text");
  const std::string text = text_value.IsString()
                               ? std::string(TrimSpace(text_value.AsString()))
                               : "";
  js::Array picks;
  if (!text.empty()) {
    for (const auto& [pick, at] : marks_) picks.push_back(pick);
  }
  Tell(js::NewObject("type", "narration", "text", text, "picks",
                     std::move(picks)));
  if (!text.empty() && practice_) SpendPractice();
  Delivered(result);
}

void Narration::PickEnded(bool ok) {
  --inflight_;
  if (ok) ++picks_;
  if (!ended_ && !cancelled_) deps().wave(false);
  Finish();
}

void Narration::Mark(const js::Object& pick, double at) {
  marks_.emplace_back(pick, at);
}

void Narration::Tell(js::Object event) {
  if (!over_setup_) return;
  event.Set("practice", practice_);
  if (deps().emit_setup) deps().emit_setup(event);
}

}  // namespace kst::mac
