// A narration is one hold-to-talk recording. While the narrate chord is
// held the app records the microphone and every element clicked is sent
// as a narrated pick; on release the recording goes to the hub with
// narrate_stop, once the hub has answered narrate_start and the picks
// made meanwhile have landed (never more than 4 s after the release). The
// hub transcribes it, places the chips and delivers it; the app announces
// the outcome, and when the server could not transcribe it, transcribes
// it on this Mac and hands the text back with narrate_retry, or asks the
// hub to try again 20 and 90 s later.
//
// Main queue only: the picker calls in there, and every hub completion,
// recorder callback and timer arrives there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "mac/app/voice/device_speech.h"
#include "mac/app/voice/narration_run.h"

namespace kst::mac {

class Narration : public NarrationRun,
                  public std::enable_shared_from_this<Narration> {
 public:
  using Clock = std::chrono::steady_clock;
  using Completion = std::function<void(Result<js::Value>)>;
  enum class Mic { kNotAsked, kAllowed, kRefused };

  // What narrations work with. The app's are the real services; tests
  // give their own, a clock and timers above all.
  struct Deps {
    // The hub link's Request (its completion on the main queue).
    std::function<void(const std::string&, const js::Object&, Completion)>
        request;
    // Overlay::Toast without an anchor: the toast's fields and its seconds
    // (none for the default).
    std::function<void(const js::Object&, std::optional<double>)> toast;
    // The waveform: shown (thinking or listening) or hidden.
    std::function<void(bool thinking)> wave;
    std::function<void()> hide_pill;
    // DeviceSpeech::Transcribe.
    std::function<void(const std::string&, DeviceSpeech::Done,
                       DeviceSpeech::Failed)>
        transcribe;
    // Runs the task on the main queue once the delay has passed.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    std::function<Clock::time_point()> now;
    std::function<void(const std::string&)> copy;  // to the pasteboard
    std::function<void(std::string_view)> log;
    // The microphone: its permission, asking for it, the recorder.
    std::function<Mic()> mic;
    std::function<void(std::function<void(bool)>)> ask_mic;
    std::function<void()> prepare_mic;
    std::function<void(std::function<void(bool)>)> record;
    std::function<void(std::function<void(std::string, double)>)> stop_record;
    // The glyphs of the narrate chord ("⌃⌥").
    std::function<std::string()> narrate_chord;
    // Whether the visible setup window lies under the pointer, and an
    // event for its page.
    std::function<bool()> over_setup;
    std::function<void(const js::Object&)> emit_setup;
    // What `front` is sent with narrate_start.
    std::function<js::Object()> front;
  };

  // The services narrations use: the app's unless a test put its own.
  static Deps& deps();

  // The run in progress; none when idle.
  static std::shared_ptr<Narration>& current();

  // The narrate chord went down: cancels a run still recording, then
  // starts a new one. Practice when over the setup window with fewer than
  // three practice narrations spent.
  static void Begin();
  // Ends the current run (no longer current first): `cancel` when the
  // user aborted it, `clicks` the clicks sent during it. Nothing when idle.
  static void EndCurrent(bool cancel, int clicks);

  Narration(bool over_setup, bool practice);
  Narration(const Narration&) = delete;
  Narration& operator=(const Narration&) = delete;

  // Stops recording and either cancels the run or keeps the recording
  // until it may be sent.
  void End(bool cancel, int clicks);
  // One more narrated pick is on its way.
  void RaiseInflight() override { ++inflight_; }
  // The hub answered a narrated pick.
  void PickEnded(bool ok) override;
  // A pick made over the setup window during the run, at `at` (ms).
  void Mark(const js::Object& pick, double at) override;

  const std::optional<std::string>& id() const { return id_; }
  bool practice() const { return practice_; }
  bool over_setup() const { return over_setup_; }
  bool finished() const { return finished_; }
  bool cancelled() const { return cancelled_; }

  // Announcing outcomes (type-level: they outlive the run).

  // A failed narrate_stop of a run that was not practice: transcribes on
  // the device when the hub kept the recording, else tells the error.
  static void Failed(const Error& error, const std::string& id,
                     const std::string& wav);
  // Asks the hub to transcribe its kept recording again after each delay
  // in turn while it stays unavailable; the final toast after the last.
  static void Retry(const std::string& id,
                    std::vector<std::chrono::seconds> delays);
  // Announces a transcript: a toast of where it went, its apps routed to
  // the session, or a copy to the pasteboard when no session took it.
  static void Delivered(const js::Value& reply);
  // The user's words for an error.
  static std::string Explain(const Error& error);
  // The transcript as a toast shows it: at most 60 characters, else its
  // first 60 and "…".
  static std::string Shown(std::string_view text);

  // The practice narrations spent ("practice_narrations"), and one more.
  static int PracticeSpent();
  static void SpendPractice();

 private:
  void Start();
  void Tell(js::Object event);
  void Finish();
  void SendCancel();
  void Stopped(Result<js::Value> reply);
  bool Current() const;

  std::optional<std::string> id_;
  std::optional<std::string> start_error_;
  bool answered_ = false;
  std::optional<std::string> mic_;
  int picks_ = 0;
  int inflight_ = 0;
  std::optional<std::pair<std::string, double>> ended_;
  Clock::time_point ended_at_ = Clock::time_point::max();
  bool cancelled_ = false;
  bool finished_ = false;
  Clock::time_point began_;
  bool over_setup_ = false;
  bool practice_ = false;
  std::vector<std::pair<js::Object, double>> marks_;
};

}  // namespace kst::mac
