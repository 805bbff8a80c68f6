#include "mac/platform/headless/web/chromium.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/subprocess.h"
#include "mac/platform/dispatch.h"

namespace kst::mac::headless {
namespace {

using platform::InBackground;
using platform::OnMain;

constexpr std::chrono::seconds kPortLimit{30};
constexpr std::chrono::seconds kDialLimit{10};

// The shell that owns the browser: $1 is the profile, the rest the
// browser's command line. The browser leads a session of its own, so that
// its helpers go with it; the shell's own standard input is the pipe from
// the app, read in the background (an asynchronous list reads /dev/null
// unless told otherwise, hence descriptor 3). The profile goes once the
// browser's last helper has (a dying one may still write there).
constexpr const char* kKeeper = R"(profile=$1; shift
exec 3<&0
setsid "$@" </dev/null >/dev/null 2>&1 &
browser=$!
{ read -r _ <&3; kill -KILL "-$browser" 2>/dev/null || kill -KILL "$browser"; } &
watch=$!
exec 3<&-
wait "$browser"
status=$?
kill -KILL "-$browser" 2>/dev/null
kill "$watch" 2>/dev/null
tries=0
while kill -0 "-$browser" 2>/dev/null && [ "$tries" -lt 100 ]; do
  sleep 0.05; tries=$((tries + 1))
done
rm -rf "$profile"
exit "$status"
)";

bool Executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// The browser's program, or why there is none.
Result<std::string> Program() {
  if (std::optional<std::string> named = GetEnv("KESTRINE_CHROMIUM");
      named && !named->empty()) {
    std::optional<std::string> found = FindProgram(*named);
    if (!found || !Executable(*found)) {
      return Fail("chromium not found: KESTRINE_CHROMIUM names \"" + *named +
                  "\", which is not a program");
    }
    return *found;
  }
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::optional<std::string> found = FindProgram(name);
    if (found && Executable(*found)) return *found;
  }
  return Fail(
      "chromium not found: neither chromium nor chromium-browser is on the "
      "PATH (install it, or name it in KESTRINE_CHROMIUM)");
}

}  // namespace

Chromium& Chromium::Shared() {
  // Never destroyed: the browser goes when the process does (see above).
  static auto* chromium = new Chromium;
  return *chromium;
}

void Chromium::WhenReady(std::function<void(const Status&)> done) {
  if (state_ == State::kReady || state_ == State::kFailed) {
    Status outcome = state_ == State::kReady ? Status() : failure_;
    OnMain([done = std::move(done), outcome] { done(outcome); });
    return;
  }
  waiting_.push_back(std::move(done));
  if (state_ == State::kStarting) return;
  state_ = State::kStarting;
  InBackground([this] {
    Status started = Start();
    OnMain([this, started] {
      state_ = started ? State::kReady : State::kFailed;
      failure_ = started;
      std::vector<std::function<void(const Status&)>> waiting;
      waiting.swap(waiting_);
      for (auto& w : waiting) w(started);
    });
  });
}

Status Chromium::Start() {
  Result<std::string> program = Program();
  if (!program) return Fail(program.error());
  const std::string tmp = GetEnv("TMPDIR").value_or("/tmp");
  std::string pattern =
      (tmp.empty() ? "/tmp" : tmp) + "/kestrine-chromium-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return Fail("chromium: cannot make a profile folder under " + tmp);
  }
  profile_ = pattern;
  ProcessOptions o;
  o.argv = {"/bin/sh",
            "-c",
            kKeeper,
            "kestrine-chromium",
            profile_,
            *program,
            "--headless",
            "--no-sandbox",  // the app may run as root in tests
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-dev-shm-usage",
            "--hide-scrollbars",
            "--proxy-server=http://127.0.0.1:9",
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
            "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0",
            "--user-data-dir=" + profile_,
            "about:blank"};
  o.group = ProcessOptions::Group::kNewSession;
  o.in = Stdio::Pipe();
  o.out = Stdio::Null();
  o.err = Stdio::Null();
  Result<Subprocess> keeper = Subprocess::Start(o);
  if (!keeper) {
    rmdir(profile_.c_str());
    return Fail("chromium: " + keeper.error().message());
  }
  // Kept for the life of the process: its pipe is the browser's lifeline.
  static auto* lifeline = new std::optional<Subprocess>;
  lifeline->emplace(std::move(*keeper));
  Subprocess& child = **lifeline;

  // The browser writes its port and the browser target's path into the
  // profile once it listens.
  const auto deadline = std::chrono::steady_clock::now() + kPortLimit;
  std::string path;
  while (true) {
    std::ifstream in(profile_ + "/DevToolsActivePort");
    if (in >> port_ >> path && port_ > 0 && !path.empty()) break;
    port_ = 0;
    if (std::optional<int> status = child.TryWait()) {
      return Fail("chromium (" + *program +
                  ") ended before it opened its DevTools port (exit status " +
                  std::to_string(WIFEXITED(*status) ? WEXITSTATUS(*status)
                                                    : 128 + WTERMSIG(*status)) +
                  ")");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      child.CloseStdin();  // the shell kills the browser
      return Fail("chromium (" + *program +
                  ") did not open its DevTools port within 30 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Result<std::unique_ptr<DevTools>> devtools = DevTools::Dial(
      "ws://127.0.0.1:" + std::to_string(port_) + path, kDialLimit,
      [this](const std::string& method, const js::Value& params,
             const std::string& session) { Event(method, params, session); });
  if (!devtools) {
    child.CloseStdin();
    return Fail("chromium: " + devtools.error().message());
  }
  devtools_ = std::move(*devtools);
  return {};
}

void Chromium::Event(const std::string& method, const js::Value& params,
                     const std::string& session) {
  if (method.empty()) {
    // The browser went (it crashed, or was killed): every page goes with
    // it. The app's own end closes nothing here, so this is news.
    OnMain([this] {
      std::map<std::string, SessionEvents> sessions;
      sessions.swap(sessions_);
      for (auto& [session, events] : sessions) {
        events("Inspector.detached",
               js::NewObject("reason", "the browser ended"));
      }
    });
    return;
  }
  if (session.empty()) return;  // the browser's own: nothing to do
  OnMain([this, method, params, session] {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    SessionEvents events = it->second;  // it may unroute itself
    events(method, params);
  });
}

void Chromium::Route(const std::string& session, SessionEvents events) {
  sessions_[session] = std::move(events);
}

void Chromium::Unroute(const std::string& session) { sessions_.erase(session); }

}  // namespace kst::mac::headless
