// The driver feeds the app the input a user and the system would give it
// (the world's "events") and prints what the app shows or does in return
// as effects, one JSON object per line with sorted keys, on standard
// output.
//
// Each headless facility that receives input registers a handler for its
// event types; each one that shows something emits effects. An event is an
// object {"at": milliseconds after Start, "type", ...}; built in are
//   {"type": "clock", "advance": milliseconds}  the wall clock jumps ahead
//   {"type": "quit", "status"?: number}          the program ends
//   {"type": "permissions", "accessibility"?: bool, "screenRecording"?:
//    bool, "eventTap"?: bool}                    the user changes them
// An event of a type nobody handles gives the effect
// {"effect": "unhandled", "type": <its type>}. Serving the main queue
// (platform::ServeMainQueue) starts the world's events, and, when the
// world asks for live events, reading more from standard input (a line
// that is not an object with a text type gives {"effect": "badEvent",
// "line"}).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "js/value.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::headless {

class Driver {
 public:
  using Handler = std::function<void(const js::Object& event)>;
  using Sink = std::function<void(const std::string& line)>;

  // The driver of this process. Any thread.
  static Driver& Shared();

  Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Makes `handler` the receiver of events of `type`, in place of any
  // earlier one. Any thread; handlers run on the main queue.
  void On(const std::string& type, Handler handler);

  // Schedules every event of the current world on the main queue, each
  // `at` milliseconds from now, in the world's order for equal times; with
  // live events, hands on each line of standard input as it comes.
  void Start();

  // Hands `event` to its handler now. Main thread.
  void Feed(const js::Object& event);

  // Writes `effect` as one line (sorted keys, slashes escaped) to the sink:
  // standard output unless a test replaced it. Any thread; lines never
  // interleave.
  void Emit(const js::Object& effect);
  void SetSink(Sink sink);

 private:
  task::Mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_ GUARDED_BY(mu_);
  Sink sink_ GUARDED_BY(mu_);
};

}  // namespace kst::mac::headless
