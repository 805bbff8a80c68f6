// The browser behind the web engine's views: the machine's Chromium
// (chromium/chromium.h), started by this process on first use and owned
// by it, one per process, with a fresh profile, driven over its DevTools
// pipe alone: no other process can reach it, and it reaches no network at
// all (Network::kNone: a network namespace of its own with nothing in it).
// The headless platform runs in tests and on developers' machines.
//
// A browser that cannot be found, that gets no network namespace, that
// ends before it answers (its last words on standard error in the error),
// or that does not answer within 30 s is an error with a plain message,
// never a wait without end; the error goes to the process's standard
// error once and to every page that waits for the browser.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "chromium/chromium.h"
#include "devtools/client.h"
#include "js/value.h"

namespace kst::mac::headless {

class Chromium {
 public:
  // A page session's events, on the main queue.
  using SessionEvents =
      std::function<void(const std::string& method, const js::Value& params)>;

  // The browser of this process; the first call starts it in the
  // background. Main thread.
  static Chromium& Shared();

  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Runs `done` on the main queue once the browser is up (ok) or could
  // not be had (its error, the same for every caller). Main thread.
  void WhenReady(std::function<void(const Status&)> done);

  // Once ready: the connection (any thread), and the profile folder (gone
  // with the browser).
  devtools::Client& devtools() { return browser_->devtools(); }
  const std::string& profile() const { return browser_->profile(); }

  // Hands the events of `session` to `events` (on the main queue) until
  // Unroute. Main thread.
  void Route(const std::string& session, SessionEvents events);
  void Unroute(const std::string& session);

 private:
  Chromium() = default;
  // The start, on a background thread.
  Status Start();
  // On the connection's reader thread.
  void Event(const std::string& method, const js::Value& params,
             const std::string& session);
  void Ended();

  // Main thread.
  enum class State { kIdle, kStarting, kReady, kFailed };
  State state_ = State::kIdle;
  Status failure_;
  std::vector<std::function<void(const Status&)>> waiting_;
  std::map<std::string, SessionEvents> sessions_;

  // Written by Start before the main thread learns it is ready; never
  // destroyed: the browser goes when the process does.
  std::unique_ptr<chromium::Browser> browser_;
};

}  // namespace kst::mac::headless
