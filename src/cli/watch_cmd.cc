#include "cli/watch_cmd.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "cli/terminal_text.h"
#include "format/lines.h"
#include "hubclient/connect.h"
#include "paths/paths.h"
#include "proc/anchor.h"
#include "proc/harness.h"

namespace kst::cli {
namespace {

using namespace std::chrono_literals;

// The pause between one connection's end and the next attempt.
constexpr auto kReconnectPause = 1500ms;
// How often the watchdog looks for the agent process.
constexpr auto kWatchdogEvery = 5s;

// `line` on standard output at once, neutralised for a terminal (it
// carries page text and sessions' labels); a reader that has gone away is
// nobody's concern here: the watchdog ends the run.
void WriteStdout(std::string_view given) {
  const std::string shown = ForOutput(STDOUT_FILENO, std::string(given));
  std::string_view line = shown;
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Says why the run ends, and ends it with status 0: under su or a console
// login the program above a shell is root's. Ending without a word would
// look like a crash.
[[noreturn]] void EndForAnotherUsers(const js::Value& anchor) {
  const auto pid = static_cast<long long>(anchor.AsNumber());
  PrintLine(stderr,
            "kst: " + format::AnotherUsersProgram(proc::HarnessName(pid), pid));
  _exit(0);
}

// Ends the process, status 0, once the anchor no longer lives or is not
// ours to signal. Checks first one period after the start.
void Watchdog(js::Value anchor) {
  for (;;) {
    std::this_thread::sleep_for(kWatchdogEvery);
    switch (AnchorStateOf(anchor)) {
      case AnchorState::kLives:
        continue;
      case AnchorState::kNotOurs:
        EndForAnotherUsers(anchor);
      case AnchorState::kGone:
        _exit(0);
    }
  }
}

// Writes the error line of `message` unless it only repeats `last`, the
// error written last with nothing since: a run the hub will not take is
// refused every 1.5 s, and once says it.
void ErrorOnce(WatchWriter& out, std::string& last, std::string message) {
  if (message == last) return;
  out.Error(message);
  last = std::move(message);
}

// One connection: open, ask to watch, print what arrives until the
// connection ends. Every failure is a line; none ends the run.
void Cycle(WatchWriter& out, const js::Value& anchor, std::string& last_error) {
  Result<std::unique_ptr<hubclient::Client>> opened = hubclient::Open(true);
  if (!opened) {
    // The run goes on, asking again every pause, and watches once the
    // home is fixed: said, or its one line would read as the end of it.
    if (opened.error().Find<paths::HomeRefused>() != nullptr) {
      ErrorOnce(
          out, last_error,
          opened.error().message() + ". Waiting for the home to be fixed…");
      return;
    }
    ErrorOnce(out, last_error, opened.error().message());
    return;
  }
  hubclient::Client& hub = **opened;
  // Before the request, so that no push after the reply is missed.
  hub.SetOnEvent([&out](const js::Value& push) { out.Push(push); });
  Result<js::Value> reply = hub.Request("watch", "pid", anchor);
  if (!reply) {
    ErrorOnce(out, last_error, reply.error().message());
    hub.Close();
    return;
  }
  last_error.clear();
  out.Session(*reply);
  hub.Done().wait();
  out.Disconnected();
}

}  // namespace

WatchWriter::WatchWriter(bool json, Sink sink)
    : json_(json), sink_(sink ? std::move(sink) : Sink(WriteStdout)) {}

void WatchWriter::Line(const js::Value& object, std::string_view text) {
  // Each event is one line, whatever a label, a name or a narration holds.
  std::string line = json_ ? CommandJson(object) : ShowBreaks(text);
  line += '\n';
  task::MutexLock lock(&mu_);
  sink_(line);
}

void WatchWriter::Session(const js::Value& reply) {
  Line(js::NewObject("type", "session", "session", reply),
       "watching " + js::Str(js::Get(reply, "label")));
}

void WatchWriter::Error(std::string_view message) {
  Line(js::NewObject("type", "error", "error", std::string(message)),
       "kst: " + std::string(message));
}

void WatchWriter::Disconnected() {
  Line(js::NewObject("type", "disconnected"),
       "hub disconnected, reconnecting…");
}

void WatchWriter::Push(const js::Value& push) {
  const js::Value& type = js::Get(push, "type");
  if (type == js::Value("narration")) {
    Line(push, "narrated: " + js::Str(js::Get(push, "text")));
    return;
  }
  const js::Value& picked = js::Get(push, "picked");
  if (!js::Truthy(picked)) return;
  if (type != js::Value("pending") && type != js::Value("picked")) return;
  const js::Value& session = js::Get(push, "session");
  Line(js::NewObject("type", "picked", "session", session, "picked", picked),
       "picked " + format::Describe(picked));
  if (json_) {
    Line(js::NewObject("type", "pending", "session", session, "picked", picked,
                       "picks", js::Array{picked}),
         "");
  }
}

AnchorState AnchorStateOf(const js::Value& anchor,
                          int (*send_signal)(pid_t, int)) {
  if (!anchor.IsNumber()) return AnchorState::kGone;
  const double n = anchor.AsNumber();
  if (!std::isfinite(n) || std::trunc(n) != n) return AnchorState::kGone;
  if (n < 1 || n > std::numeric_limits<pid_t>::max()) return AnchorState::kGone;
  if (send_signal(static_cast<pid_t>(n), 0) == 0) return AnchorState::kLives;
  return errno == EPERM ? AnchorState::kNotOurs : AnchorState::kGone;
}

Status WatchCmd(const Opts& o) {
  const js::Value anchor = proc::AnchorPid();
  // Known at once, and for good: nothing is asked of the hub for it, which
  // would otherwise list a session nobody watches until the watchdog came.
  if (AnchorStateOf(anchor) == AnchorState::kNotOurs) {
    EndForAnotherUsers(anchor);
  }
  WatchWriter out(o.Has("--json"));
  std::thread(Watchdog, anchor).detach();
  std::string last_error;
  for (;;) {
    Cycle(out, anchor, last_error);
    std::this_thread::sleep_for(kReconnectPause);
  }
}

}  // namespace kst::cli
