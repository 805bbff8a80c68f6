/*
 * Decides whether the app has gone unused long enough to count as idle. Use() stamps the last use,
 * Now() turns that stamp and the registered callbacks into a State, and Decide() judges a State
 * against a wait, normally the one from After(). Decide() reads nothing but its arguments, which
 * lets CheckRules() run it on made-up states. The stamp and the callbacks are shared between
 * threads, each under its own mutex.
 */
#include "mac/app/shell/idle.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "mac/app/shell/rule_check.h"
#include "mac/app/shell/text.h"
#include "mac/platform/bundle.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac {
namespace {

// Allocated once and never freed, so the mutex stays valid for threads still running while statics
// are destroyed at exit.
task::Mutex& LastLock() {
  static auto* mu = new task::Mutex;
  return *mu;
}

// The last use; starts as the time of its first access.
platform::Time& Last() REQUIRES(LastLock()) {
  static platform::Time last = platform::Now();
  return last;
}

task::Mutex sources_mu;
Idle::Sources sources GUARDED_BY(sources_mu);

}  // namespace

// The whole string must parse: "90" and "+90" give 90, while "90s" stops before the end and falls
// back to the default.
double Idle::AfterFor(bool dev_build, std::optional<std::string> value) {
  if (!dev_build || !value || value->empty()) return kDefaultAfter;
  const char* begin = value->data();
  const char* end = begin + value->size();
  if (*begin == '+') ++begin;  // from_chars takes no plus sign
  double seconds = 0;
  auto [stop, ec] = std::from_chars(begin, end, seconds);
  if (ec != std::errc() || stop != end) return kDefaultAfter;
  // The reasons count whole seconds, so the time must stay finite; a
  // negative wait means nothing.
  if (!std::isfinite(seconds) || seconds < 0) return kDefaultAfter;
  return seconds;
}

double Idle::After() {
  // Worked out on the first call and kept, so later changes to the environment have no effect.
  static const double after = [] {
    const char* value = std::getenv("KESTRINE_IDLE_SECONDS");
    return AfterFor(platform::InfoBool("KestrineDevBuild").value_or(false),
                    value ? std::optional<std::string>(value) : std::nullopt);
  }();
  return after;
}

void Idle::Use() {
  const platform::Time now = platform::Now();
  task::MutexLock lock(&LastLock());
  Last() = now;
}

void Idle::SetSources(Sources s) {
  task::MutexLock lock(&sources_mu);
  sources = std::move(s);
}

Idle::State Idle::Now() {
  Sources s;
  {
    task::MutexLock lock(&sources_mu);
    // Copied so the callbacks run with no lock held; one that calls SetSources() or Use() would
    // otherwise risk a deadlock. A callback left unset counts as false or zero.
    s = sources;
  }
  State state;
  state.drawer_open = s.drawer_open && s.drawer_open();
  state.setup_open = s.setup_open && s.setup_open();
  state.picking = s.picking && s.picking();
  state.narrating = s.narrating && s.narrating();
  state.picks_in_flight = s.picks_in_flight ? s.picks_in_flight() : 0;
  const platform::Time now = platform::Now();
  task::MutexLock lock(&LastLock());
  state.idle_for = std::chrono::duration<double>(now - Last()).count();
  // An open window counts as use, so each poll restarts the wait. This follows the idle_for
  // calculation, so the returned state still shows the time before the restart.
  if (state.drawer_open || state.setup_open) Last() = now;
  return state;
}

// The first match supplies the reason, so activity outranks elapsed time. A time equal to the wait
// is already idle.
Idle::Verdict Idle::Decide(const State& state, double after) {
  if (state.drawer_open) return {false, "the drawer is open"};
  if (state.setup_open) return {false, "Get started is open"};
  if (state.narrating) return {false, "a narration is in progress"};
  if (state.picking) return {false, "a pick is in progress"};
  if (state.picks_in_flight >= 1) {
    return {false,
            fmt::format("{} {} on the way to the hub", state.picks_in_flight,
                        state.picks_in_flight == 1 ? "pick" : "picks")};
  }
  if (state.idle_for < after) {
    return {false, "used " + WholeSeconds(state.idle_for) +
                       "s ago (waits for " + WholeSeconds(after) + "s)"};
  }
  return {true, "idle for " + WholeSeconds(state.idle_for) + "s"};
}

int Idle::CheckRules(const std::function<void(const js::Value&)>& print) {
  struct Case {
    const char* name;
    State state;
    bool want;
  };
  auto quiet = [](double seconds) {
    State s;
    s.idle_for = seconds;
    return s;
  };
  // Starts from an hour unused, so only the field being set can make the verdict false.
  auto with = [&](auto set) {
    State s = quiet(3600);
    set(s);
    return s;
  };
  const Case cases[] = {
      {"quiet 5 min, nothing open", quiet(300), true},
      {"quiet an hour", quiet(3600), true},
      {"used 4 min ago", quiet(240), false},
      {"drawer open", with([](State& s) { s.drawer_open = true; }), false},
      {"Get started open", with([](State& s) { s.setup_open = true; }), false},
      {"Pick keys held", with([](State& s) { s.picking = true; }), false},
      {"narrating", with([](State& s) { s.narrating = true; }), false},
      {"a pick on its way to the hub",
       with([](State& s) { s.picks_in_flight = 1; }), false},
  };
  int failed = 0;
  for (const Case& c : cases) {
    // Always the default wait, whatever the environment says.
    Verdict v = Decide(c.state, kDefaultAfter);
    if (v.idle != c.want) ++failed;
    print(js::NewObject("case", c.name, "idle", v.idle, "want", c.want, "why",
                        v.why));
  }
  return PrintVerdict(print, failed);
}

void Idle::SelfCheck() { RunRuleCheck(CheckRules); }

}  // namespace kst::mac
