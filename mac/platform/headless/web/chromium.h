// The browser behind the web engine's views: the machine's Chromium,
// headless, started by this process on first use and owned by it, one per
// process, with a fresh profile in a temporary folder and its DevTools
// port on 127.0.0.1. It reaches nothing outside this machine (every name
// fails to resolve and every other address goes to a refusing proxy):
// the headless platform runs in tests and on developers' machines.
//
// The browser is started through a small shell that holds the read end of
// a pipe whose write end only this process holds: when this process ends,
// however it ends (SIGKILL included), the shell sees the pipe close, kills
// the browser's process group and removes the profile. No browser outlives
// the app.
//
// Where the program comes from: KESTRINE_CHROMIUM (a path, or a name
// looked up on the PATH) when set, else "chromium", else
// "chromium-browser" on the PATH. A browser that cannot be found, that
// ends before its DevTools port shows, or whose port does not show within
// 30 s is an error with a plain message, never a wait without end.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "mac/platform/headless/web/devtools.h"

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

  // Once ready: the connection, and the DevTools port on 127.0.0.1.
  DevTools& devtools() { return *devtools_; }
  int port() const { return port_; }
  // Once ready: the profile folder (gone with the browser).
  const std::string& profile() const { return profile_; }

  // Hands the events of `session` to `events` (on the main queue) until
  // Unroute. Main thread.
  void Route(const std::string& session, SessionEvents events);
  void Unroute(const std::string& session);

 private:
  Chromium() = default;
  // The start, on a background thread: the program, the profile, the
  // browser and its DevTools connection.
  Status Start();
  void Event(const std::string& method, const js::Value& params,
             const std::string& session);

  // Main thread.
  enum class State { kIdle, kStarting, kReady, kFailed };
  State state_ = State::kIdle;
  Status failure_;
  std::vector<std::function<void(const Status&)>> waiting_;
  std::map<std::string, SessionEvents> sessions_;

  // Written by Start before the main thread learns it is ready.
  std::unique_ptr<DevTools> devtools_;
  int port_ = 0;
  std::string profile_;
};

}  // namespace kst::mac::headless
