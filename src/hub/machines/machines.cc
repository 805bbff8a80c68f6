#include "hub/machines/machines.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/file_writes.h"
#include "hub/json_file.h"
#include "hub/machines/ssh_process.h"
#include "hubclient/lines.h"
#include "hubclient/stream.h"
#include "js/json.h"
#include "machines/host.h"
#include "paths/paths.h"
#include "task/one_shot.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstWait{2000};
constexpr milliseconds kLongestWait{30000};
// How long after ssh has ended its standard error may still be read.
constexpr auto kStderrDrain = std::chrono::seconds(2);
// Detections are at least this far apart (milliseconds).
constexpr double kDetectEvery = 15000;
// Lines of standard error longer than this are not classified.
constexpr size_t kLongestLine = 64 << 10;
// The read buffer on ssh's standard error, which says little.
constexpr size_t kStderrBuffer = 4096;

// The outcome of one attempt.
struct Attempt {
  bool connected = false;
  machines::Failure failure;
};

bool Gone(Hub& hub, const Machine& m) REQUIRES(hub.mu(), hub_state) {
  return m.removed || hub.machines.closing;
}

// One line of ssh's standard error, read during the attempt over `c`.
void OnSshLine(Hub& hub, Machine& m, const ConnRef& c,
               machines::Progress& progress, std::string_view line)
    REQUIRES(hub.mu(), hub_state) {
  if (!progress.Add(line)) return;
  if (m.conn != c || m.state == "connected") return;
  if (!progress.step().empty()) {
    m.state = progress.step();
  } else {
    m.url = progress.url();
    m.state = "tailscale_check";
  }
  m.fail = {};
  MachinesChanged(hub);
}

// Reads `err` to its end, handing each line to the hub as a task of its
// own, one at a time, but for a line too long to classify, which is passed
// over; fires `done` at the end.
void ReadStderr(Hub& hub, const std::shared_ptr<Machine>& m, const ConnRef& c,
                const std::shared_ptr<machines::Progress>& progress,
                hubclient::UnixStream& err, task::OneShot& done) {
  auto hand_over = [&](std::string_view line) {
    hub.rt.Run([&hub, m, c, progress, line = std::string(line)] {
      hub.AssertHeld();
      OnSshLine(hub, *m, c, *progress, line);
    });
  };
  hubclient::LineReader lines(err, kStderrBuffer, kLongestLine);
  for (;;) {
    Result<std::optional<std::string_view>> line = lines.NextText();
    if (line && *line) {
      hand_over(**line);
    } else if (!line && line.error().Find<MessageTooLong>() != nullptr) {
      lines.SkipLong();
    } else {
      // The end, or a failed read: what came after the last line feed
      // still counts.
      break;
    }
  }
  if (!lines.LastPiece().empty()) hand_over(lines.LastPiece());
  done.Fire();
}

// One attempt: runs ssh with the remote line and serves the link over it
// until ssh ends. Gives the hub lock up while ssh runs.
Attempt LinkOnce(Hub& hub, const std::shared_ptr<Machine>& m)
    REQUIRES(hub.mu(), hub_state) {
  // A reconnection, or a retry of a machine that was away, keeps showing
  // its state while it tries.
  if (!(m->state == "reconnecting" || (m->state == "error" && m->fail.retry))) {
    m->state = "connecting";
    m->fail = {};
    MachinesChanged(hub);
  }
  // An old wake-up must not cut the next wait short.
  m->wake->Drop();
  const std::string line = machines::Remote(m->up_to_date ? "" : hub.version(),
                                            hub.options().install);

  ProcessOptions options;
  options.argv = {machines::SshProgram(),
                  "-T",
                  "-o",
                  "BatchMode=yes",
                  "-o",
                  "ConnectTimeout=10",
                  "-o",
                  "ServerAliveInterval=15",
                  "-o",
                  "ServerAliveCountMax=3",
                  m->host,
                  line};
  // Killed as a group: what it started goes with it.
  options.group = ProcessOptions::Group::kNewGroup;
  // A process start takes a while (copying a large hub's memory map), and
  // a hub with many links starts them all at once: none of that holds the
  // lock.
  int io[2] = {-1, -1};
  int err[2] = {-1, -1};
  const auto& start = hub.options().start_ssh;
  Result<std::shared_ptr<SshProcess>> started =
      hub.rt.Block([&]() -> Result<std::shared_ptr<SshProcess>> {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io) != 0) {
          return Fail("no socket for it");
        }
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) != 0) {
          close(io[0]);
          close(io[1]);
          return Fail("no socket for it");
        }
        options.in = Stdio::Fd(io[1]);
        options.out = Stdio::Fd(io[1]);
        options.err = Stdio::Fd(err[1]);
        Result<std::shared_ptr<SshProcess>> proc =
            start ? start(options) : SshProcess::Start(options);
        close(io[1]);
        close(err[1]);
        if (!proc) {
          close(io[0]);
          close(err[0]);
        }
        return proc;
      });
  if (!started) {
    return {
        false,
        {"ssh", "couldn't run ssh: " + started.error().message(), "", false}};
  }
  if (Gone(hub, *m)) {
    // Removed, or the hub is ending, while ssh started: nothing killed it.
    close(io[0]);
    close(err[0]);
    hub.rt.Block([&started] { started->reset(); });
    return {false, {}};
  }
  const std::shared_ptr<SshProcess> proc = *started;
  m->proc = proc;
  const ConnRef c = hub.OnConnection(std::make_shared<SshStream>(io[0], proc),
                                     "l:" + m->host);
  c->name = m->host.substr(m->host.rfind('@') + 1);
  c->ssh = true;
  m->conn = c;

  auto progress = std::make_shared<machines::Progress>();
  auto err_stream = std::make_shared<hubclient::UnixStream>(err[0]);
  auto read = std::make_shared<task::OneShot>();
  Status reading = hub.SpawnThread([&hub, m, c, progress, err_stream, read] {
    ReadStderr(hub, m, c, progress, *err_stream, *read);
  });
  if (!reading) {
    hub.Log("hub error", reading.error().message());
    err_stream->Shutdown();
    read->Fire();
  }
  const int code = hub.rt.Block([&] {
    const int exit_code = proc->WaitExit();
    read->WaitUntil(std::chrono::steady_clock::now() + kStderrDrain);
    return exit_code;
  });
  err_stream->Shutdown();

  const bool connected = m->state == "connected";
  if (m->conn == c) {
    m->conn = nullptr;
    m->proc = nullptr;
    m->url.clear();
  }
  c->sock->Shutdown();
  return {connected,
          progress->Why(m->host, code,
                        machines::ManualInstall(hub.options().install))};
}

// The link loop of `m`: attempts with a back-off of 2 s doubling to 30 s
// after failures, 2 s after a link that was up drops; stops on a failure
// the user must fix, on removal and when the hub ends.
void KeepUp(Hub& hub, const std::shared_ptr<Machine>& m)
    REQUIRES(hub.mu(), hub_state) {
  milliseconds wait = kFirstWait;
  while (!Gone(hub, *m)) {
    Attempt attempt = LinkOnce(hub, m);
    if (Gone(hub, *m)) break;
    if (attempt.connected) {
      wait = kFirstWait;
      m->state = "reconnecting";
      m->fail = {};
    } else {
      m->state = "error";
      m->fail = std::move(attempt.failure);
      if (!m->fail.retry) break;
    }
    MachinesChanged(hub);
    const std::shared_ptr<Wake> wake = m->wake;
    const auto& backoff = hub.options().backoff;
    const bool woken = hub.rt.Block(
        [&] { return backoff ? backoff(*wake, wait) : wake->WaitFor(wait); });
    if (!woken) wait = std::min(2 * wait, kLongestWait);
  }
  m->running = false;
  MachinesChanged(hub);
}

}  // namespace

void StartMachines(Hub& hub) {
  const js::Value saved = ReadJSON(hub.HomePath("machines.json"));
  for (const js::Value& entry : js::Arr(saved)) {
    if (!entry.IsString() || !machines::ValidHost(entry.AsString()) ||
        FindMachine(hub, entry.AsString())) {
      continue;
    }
    auto m = std::make_shared<Machine>();
    m->host = entry.AsString();
    hub.machines.list.push_back(std::move(m));
  }
  SyncMachines(hub);
}

void SyncMachines(Hub& hub) {
  for (const std::shared_ptr<Machine>& m : hub.machines.list) {
    if (m->running) continue;
    m->running = true;
    hub.rt.Later([&hub, m] {
      hub.AssertHeld();
      KeepUp(hub, m);
    });
  }
}

namespace {

// The hosts of the list, in order, leaving out `leaving` when given.
js::Array Hosts(Hub& hub, const Machine* leaving)
    REQUIRES(hub.mu(), hub_state) {
  js::Array hosts;
  for (const std::shared_ptr<Machine>& m : hub.machines.list) {
    if (m.get() != leaving) hosts.emplace_back(m->host);
  }
  return hosts;
}

// Writes `hosts` as machines.json, holding no thread while it waits.
task::Co<Status> SaveHosts(Hub& hub, js::Array hosts)
    REQUIRES(hub.mu(), hub_state) {
  Status written =
      co_await WriteFile(hub, hub.HomePath("machines.json"),
                         js::Stringify(js::Value(std::move(hosts))));
  if (!written) {
    co_return std::unexpected(Error::Wrap(
        "the list of machines could not be saved", std::move(written.error())));
  }
  co_return Status();
}

// Waits, holding no thread, until no other change of the list is being
// made, then takes the turn: the list changes in no other hands until
// GiveListTurn. So each change is written after the one before it and
// only its own write decides whether it stands.
task::Co<void> TakeListTurn(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  while (hub.machines.list_busy) {
    const task::Future busy = *hub.machines.list_busy;
    (void)co_await hub.rt.Await(busy);
  }
  hub.machines.list_busy = task::Future();
}

void GiveListTurn(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  if (std::optional<task::Future> busy =
          std::exchange(hub.machines.list_busy, std::nullopt)) {
    busy->Settle(js::Value());
  }
}

}  // namespace

task::Co<Result<std::shared_ptr<Machine>>> AddMachine(Hub& hub,
                                                      std::string host) {
  co_await TakeListTurn(hub);
  // Another change in turn may have added it meanwhile.
  if (std::shared_ptr<Machine> listed = FindMachine(hub, host)) {
    GiveListTurn(hub);
    co_return listed;
  }
  js::Array hosts = Hosts(hub, nullptr);
  hosts.emplace_back(host);
  // A machine that is not on disk would be gone at the next start: it is
  // not listed, as a setting that was not stored is not kept.
  if (Status saved = co_await SaveHosts(hub, std::move(hosts)); !saved) {
    GiveListTurn(hub);
    co_return std::unexpected(std::move(saved.error()));
  }
  auto m = std::make_shared<Machine>();
  m->host = std::move(host);
  hub.machines.list.push_back(m);
  GiveListTurn(hub);
  co_return m;
}

void MachineLinked(Hub& hub, const ConnRef& c) {
  for (const std::shared_ptr<Machine>& m : hub.machines.list) {
    if (m->conn != c) continue;
    m->up_to_date = true;
    m->key = c->peer_key;
    m->state = "connected";
    m->fail = {};
    MachinesChanged(hub);
    return;
  }
}

js::Object PublicMachine(Hub& hub, const Machine& m) {
  js::Object view = js::NewObject("host", m.host, "state", m.state);
  if (m.state == "connected") {
    int64_t sessions = 0;
    for (const SessionRef& s : hub.sessions.store.All()) {
      if (m.conn && s->peer == m.conn) ++sessions;
    }
    view.Set("sessions", sessions);
  } else if (m.state == "tailscale_check") {
    view.Set("url", m.url);
  } else if (m.state == "error") {
    view.Set("kind", m.fail.kind);
    view.Set("message", m.fail.message);
    if (!m.fail.command.empty()) view.Set("command", m.fail.command);
  }
  return view;
}

js::Object MachinesInfo(Hub& hub) {
  js::Array list;
  for (const std::shared_ptr<Machine>& m : hub.machines.list) {
    list.emplace_back(PublicMachine(hub, *m));
  }
  js::Value found = nullptr;
  if (hub.machines.found) {
    js::Array candidates;
    for (const machines::Found& f : *hub.machines.found) {
      if (FindMachine(hub, f.name)) continue;
      candidates.emplace_back(
          js::NewObject("name", f.name, "from", f.from, "online",
                        f.online ? js::Value(*f.online) : js::Value(nullptr)));
    }
    found = js::Value(std::move(candidates));
  }
  return js::NewObject("machines", std::move(list), "found", std::move(found));
}

void MachinesChanged(Hub& hub) {
  js::Value push;
  for (const ConnRef& c : hub.conns) {
    if (c->role != "desktop") continue;
    if (push.IsUndefined()) {
      js::Object info = MachinesInfo(hub);
      info.Set("type", "machines");
      push = js::Value(std::move(info));
    }
    hub.Send(*c, push);
  }
}

void RefreshFound(Hub& hub) {
  if (hub.machines.detecting || Now() - hub.machines.found_at < kDetectEvery) {
    return;
  }
  hub.machines.detecting = true;
  hub.rt.Later([&hub] {
    hub.AssertHeld();
    const auto& detect = hub.options().detect;
    std::vector<machines::Found> found = hub.rt.Block([&] {
      // The hub's log takes lines from any thread, the lock not held.
      return detect ? detect()
                    : machines::Detect(
                          paths::UserHome(),
                          [&hub](const std::string& words) { hub.Log(words); });
    });
    hub.machines.found = std::move(found);
    hub.machines.found_at = Now();
    hub.machines.detecting = false;
    MachinesChanged(hub);
  });
}

std::shared_ptr<Machine> FindMachine(Hub& hub, const std::string& host) {
  for (const std::shared_ptr<Machine>& m : hub.machines.list) {
    if (m->host == host) return m;
  }
  return nullptr;
}

task::Co<Result<std::shared_ptr<Machine>>> RemoveMachine(Hub& hub,
                                                         std::string host) {
  co_await TakeListTurn(hub);
  std::shared_ptr<Machine> m = FindMachine(hub, host);
  if (!m) {
    GiveListTurn(hub);
    co_return nullptr;
  }
  // Written first: a removal that is not on disk would bring the machine
  // back at the next start.
  if (Status saved = co_await SaveHosts(hub, Hosts(hub, m.get())); !saved) {
    GiveListTurn(hub);
    co_return std::unexpected(std::move(saved.error()));
  }
  m->removed = true;
  std::erase(hub.machines.list, m);
  if (m->proc) m->proc->Kill();
  m->wake->Send();
  GiveListTurn(hub);
  co_return m;
}

void StopMachines(Hub& hub) {
  hub.machines.closing = true;
  for (const std::shared_ptr<Machine>& m : hub.machines.list) {
    if (m->proc) m->proc->Kill();
    m->wake->Send();
  }
}

}  // namespace kst::hub
