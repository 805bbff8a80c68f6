// Whether the app is idle: nothing of it open, nothing being picked or
// narrated, no pick on its way to the hub, and not used for a while. An
// update installs only on an idle verdict, and logs the reason while it
// waits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "js/value.h"
#include "mac/platform/clock.h"

namespace kst::mac {

class Idle {
 public:
  // What Now() sees.
  struct State {
    bool drawer_open = false;
    bool setup_open = false;  // the "Get started" window
    bool picking = false;     // a pick or narrate chord is held
    bool narrating = false;
    int64_t picks_in_flight = 0;  // pick and narration requests unanswered
    double idle_for = 0;          // seconds since the last use
  };

  struct Verdict {
    bool idle = false;
    std::string why;  // for people: "the drawer is open", "idle for 3600s"
  };

  // Where Now() reads the app's state: each service that owns a part fills
  // in its reader at start-up (main thread). A reader left empty reads as
  // closed, off or 0. `picking` is called on the main thread and takes the
  // picker's lock itself.
  struct Sources {
    std::function<bool()> drawer_open, setup_open, picking, narrating;
    std::function<int64_t()> picks_in_flight;
  };

  static constexpr double kDefaultAfter = 300;

  // The seconds without use after which the app counts as idle, worked out
  // once: AfterFor(the Info.plist flag KestrineDevBuild,
  // KESTRINE_IDLE_SECONDS).
  static double After();
  // 300, or, in a developer build, `value` when its whole text is a
  // decimal number that is finite and not negative (no spaces around it).
  static double AfterFor(bool dev_build, std::optional<std::string> value);

  // Marks a use of the app now. Any thread; may be called while the
  // picker's lock is held (never take that lock inside this one).
  static void Use();

  static void SetSources(Sources sources);

  // The current state; an open drawer or setup window counts as use, so
  // the idle clock starts only when it closes. Main thread.
  static State Now();

  // The verdict on `state`, the first rule that applies: the drawer, the
  // setup window, a narration, a held chord, picks in flight, then the
  // time since the last use against `after` (equal counts as idle). Pure.
  static Verdict Decide(const State& state, double after);

  // The --self-check-idle mode: checks Decide against its built-in cases,
  // prints one JSON line per case and a last {"ok"...} line, and ends the
  // process with 0 when all passed, else 1.
  [[noreturn]] static void SelfCheck();
  // The lines of SelfCheck handed to `print`; the number of failed cases.
  static int CheckRules(const std::function<void(const js::Value&)>& print);
};

}  // namespace kst::mac
