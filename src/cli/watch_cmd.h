// kst watch: follows the picks and narrations of the agent session this
// run belongs to, one line each on standard output, for as long as that
// agent's process lives, across hub restarts.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/opts.h"
#include "js/value.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::cli {

// The one place a watch run prints: each line whole, under a lock of its
// own, so lines from the main loop, the hub reader and the watchdog never
// mix. Thread-safe.
class WatchWriter {
 public:
  // A line goes to `sink` (standard output, unbuffered, by default).
  using Sink = std::function<void(std::string_view line)>;
  explicit WatchWriter(bool json, Sink sink = nullptr);

  bool json() const { return json_; }
  // The compact JSON of `object` in JSON mode (CommandJson), else `text`
  // with its line breaks shown (ShowBreaks); then a line feed.
  void Line(const js::Value& object, std::string_view text);

  // The lines of each event, in the run's mode.
  void Session(const js::Value& reply);
  void Error(std::string_view message);
  void Disconnected();
  // A push from the hub: a narration, or a pick of type pending or
  // picked with a truthy `picked` (two lines in JSON mode); anything else
  // prints nothing.
  void Push(const js::Value& push);

 private:
  const bool json_;
  task::Mutex mu_;
  Sink sink_ GUARDED_BY(mu_);
};

// What the watchdog finds of its anchor.
enum class AnchorState {
  kLives,    // a live process this run may signal
  kGone,     // no anchor, or its process has ended
  kNotOurs,  // a live process of another user: signal 0 is refused
};

// What `anchor` (what AnchorPid gave) names, by signal 0 sent through
// `send_signal` (kill(2) but in tests): only a whole number above 0 is asked
// about. A pid of 0 or below would reach a whole process group, or every
// process, and so never fail: such a value is no anchor (kGone).
AnchorState AnchorStateOf(const js::Value& anchor,
                          int (*send_signal)(pid_t, int) = ::kill);

// kst watch [--json]: never returns. The process ends with status 0 when
// the watchdog (every 5 s) finds the anchor gone or not ours to signal
// (saying so on standard error), or by a signal. An error line that only
// repeats the one before it is not written again. In a home kst may not
// use (paths::HomeRefused) the line says it waits for the home to be
// fixed: it asks again each pause, and watches once it is.
Status WatchCmd(const Opts& o);

}  // namespace kst::cli
