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
#include "proc/anchor.h"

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

// Ends the process, status 0, once the anchor no longer lives. Checks
// first one period after the start.
void Watchdog(js::Value anchor) {
  for (;;) {
    std::this_thread::sleep_for(kWatchdogEvery);
    if (!AnchorLives(anchor)) _exit(0);
  }
}

// One connection: open, ask to watch, print what arrives until the
// connection ends. Every failure is a line; none ends the run.
void Cycle(WatchWriter& out, const js::Value& anchor) {
  Result<std::unique_ptr<hubclient::Client>> opened = hubclient::Open(true);
  if (!opened) {
    out.Error(opened.error().message());
    return;
  }
  hubclient::Client& hub = **opened;
  // Before the request, so that no push after the reply is missed.
  hub.SetOnEvent([&out](const js::Value& push) { out.Push(push); });
  Result<js::Value> reply = hub.Request("watch", "pid", anchor);
  if (!reply) {
    out.Error(reply.error().message());
    hub.Close();
    return;
  }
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
  std::lock_guard lock(mu_);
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

bool AnchorLives(const js::Value& anchor) {
  if (!anchor.IsNumber()) return false;
  const double n = anchor.AsNumber();
  if (!std::isfinite(n) || std::trunc(n) != n) return false;
  if (n < 1 || n > std::numeric_limits<pid_t>::max()) return false;
  return kill(static_cast<pid_t>(n), 0) == 0;
}

Status WatchCmd(const Opts& o) {
  const js::Value anchor = proc::AnchorPid();
  WatchWriter out(o.Has("--json"));
  std::thread(Watchdog, anchor).detach();
  for (;;) {
    Cycle(out, anchor);
    std::this_thread::sleep_for(kReconnectPause);
  }
}

}  // namespace kst::cli
