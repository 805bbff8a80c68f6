// The hub daemon's start-up, its accept loop, its idle rule and the end of
// its process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/descriptor_limit.h"
#include "base/file.h"
#include "base/subprocess.h"
#include "hub/account/account_ops.h"
#include "hub/account/saves.h"
#include "hub/file_writes.h"
#include "hub/hub.h"
#include "hub/lock_file.h"
#include "hub/machines/machines.h"
#include "hub/machines/relay_glue.h"
#include "hub/sessions/sessions.h"
#include "hub/socket.h"
#include "hub/widen_path.h"
#include "hubclient/client.h"
#include "hubclient/connect.h"
#include "hubclient/stream.h"
#include "integrations/surfaces/servers.h"
#include "narrate/recordings.h"
#include "paths/paths.h"
#include "proc/process.h"
#include "task/after.h"

namespace kst::hub {
namespace {

constexpr auto kReapEvery = std::chrono::seconds(3);
constexpr auto kBranchesEvery = std::chrono::seconds(30);
// How often the daemon makes sure its socket path still leads to it.
constexpr auto kSocketCheckEvery = std::chrono::milliseconds(1000);
// How long start-up waits for the lock of a hub that is ending.
constexpr auto kEndingHubWait = std::chrono::milliseconds(2000);
// How long a hub on the socket has to answer before it is taken for one
// that is ending.
constexpr auto kAnswerWait = std::chrono::milliseconds(1000);

// A hub of this user answers on the socket: a connection there gets a
// reply to `status` within kAnswerWait. Accepting is not enough: a hub
// killed a moment ago still accepts into its backlog while its threads go,
// and never answers. One that is merely slow is found by its lock instead.
// Dialled as every client dials, so that a listener of another user there
// (through a link, say) hears nothing; it is no hub of ours, and the
// socket is made afresh in its place.
bool AlreadyRunning(const std::string& socket) {
  Result<std::unique_ptr<hubclient::UnixStream>> stream =
      hubclient::DialHub(socket);
  if (!stream) return false;
  const std::unique_ptr<hubclient::Client> client =
      hubclient::Client::New(std::move(*stream));
  const std::optional<Result<js::Value>> reply =
      client->Start("status").WaitFor(kAnswerWait);
  return reply && reply->has_value();
}

// The write end of the pipe through which SIGTERM and SIGINT reach the
// signal thread; a handler may do no more than write to it. Set on the
// hub's thread, read by the handler on whichever thread the signal comes:
// a lock-free atomic is safe in a handler.
std::atomic<int> signal_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(signal_pipe_write.load(), &byte, 1);
  errno = saved;
}

}  // namespace

Status Hub::Run() {
  WidenPath();
  // Each connection costs a descriptor or two: with the soft limit a login
  // gives, the hub would turn clients away long before the system must.
  if (Status raised = RaiseDescriptorLimit(); !raised) {
    Log("hub error", raised.error().message());
  }
  // Before anything is made or dialled there: a lock and a socket in a
  // home another user holds would be theirs to take over.
  if (Status made = paths::MakeHome(home()); !made) {
    Log("hub error", made.error().message());
    rt.Run([this] {
      AssertHeld();
      Exit(1);
    });
    return {};
  }
  paths::EnsureHome(home());
  if (AlreadyRunning(socket_path())) {
    Log("hub already running");
    return {};
  }
  // A hub that was killed a moment ago may hold the lock for some
  // milliseconds more while its threads go (and accept on its socket
  // without answering): wait for it rather than leave nobody listening.
  Lock lock = TakeLockWaiting(HomePath("hub.lock"), getpid(), kEndingHubWait,
                              task::RuntimeAfter(rt));
  if (lock.outcome == LockOutcome::kHeld) {
    Log("hub already running");
    return {};
  }
  if (lock.outcome == LockOutcome::kFailed) {
    Log("hub error", lock.error.message());
    rt.Run([this] {
      AssertHeld();
      Exit(1);
    });
    return {};
  }
  lock_fd_ = lock.fd;
  // From here on the socket file is ours to remove: a signal that comes
  // while the hub starts ends it as cleanly as one that comes later.
  if (options_.handle_signals) StartSignalThread();

  narrate::PruneRecordings(home(), Now());
  const std::string& socket = socket_path();
  unlink(socket.c_str());
  // Never through a link: a `snapshots` link must not lead the removal
  // into another folder.
  (void)RemoveBeneath(home(), "snapshots/picks");
  // What writers that died left half written (a hub or command killed in
  // the middle of a write) is of no use to anyone. A killed writer that
  // its parent has not collected yet writes no more either.
  for (const std::string& dir :
       {home(), HomePath("shots"), HomePath("snapshots")}) {
    RemoveDeadTemporaries(dir, [](pid_t pid) { return proc::IsEnding(pid); });
  }

  Result<int> fd = ListenUnix(socket);
  if (!fd) {
    Log("hub error", fd.error().message());
    rt.Run([this] {
      AssertHeld();
      Exit(1);
    });
    return {};
  }
  listen_fd_ = *fd;
  listen_path_ = socket;
  chmod(socket.c_str(), 0600);
  {
    task::MutexLock l(&socket_mu_);
    socket_id_ = SocketAt(socket);
  }
  watch_socket_ = true;
  Log("hub listening", socket, "pid", static_cast<long long>(getpid()));

  rt.Run([this] {
    AssertHeld();
    StartRelay(*this);
  });
  rt.Run([this] {
    AssertHeld();
    StartMachines(*this);
  });
  StartKeyRefresh(*this);
  rt.Every(kReapEvery, [this] {
    AssertHeld();
    ReapSessions(*this);
  });
  rt.Every(kBranchesEvery, [this] {
    AssertHeld();
    RefreshBranches(*this);
  });
  rt.Every(options_.idle_check_every, [this] {
    AssertHeld();
    IdleCheck();
  });
  AcceptLoop();
  return {};
}

Status Hub::Listen(const std::string& path) {
  Result<int> fd = ListenUnix(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  listen_fd_ = *fd;
  listen_path_ = path;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void Hub::AcceptLoop() {
  // Said once per uid in a row: a user who keeps trying fills no log.
  std::optional<uid_t> refused_told;
  for (;;) {
    hubclient::PeerCred refused;
    Result<int> fd = AcceptUnix(
        listen_fd_, wake_[0], listen_path_,
        watch_socket_ ? kSocketCheckEvery : std::chrono::milliseconds(-1),
        &refused);
    if (fd && *fd == kAcceptTimedOut) {
      CheckSocket();
      continue;
    }
    if (fd && *fd == kAcceptRefused) {
      if (refused_told != refused.uid) {
        Log("hub refused a connection of another user: uid", refused.uid,
            "process", refused.pid);
        refused_told = refused.uid;
      }
      continue;
    }
    if (fd && *fd < 0) return;  // stopped
    if (!fd) {
      if (stopping_) return;
      // Running out of descriptors or memory passes as connections end:
      // wait a moment and accept again instead of ending the hub, which
      // a burst of clients could otherwise bring down.
      if (const auto* sys = fd.error().Find<hubclient::SystemError>();
          sys && (sys->err == EMFILE || sys->err == ENFILE ||
                  sys->err == ENOBUFS || sys->err == ENOMEM)) {
        if (!accept_starved_) Log("hub error", fd.error().message());
        accept_starved_ = true;
        pollfd wake{wake_[0], POLLIN, 0};
        poll(&wake, 1, 100);
        continue;
      }
      Log("hub error", fd.error().message());
      rt.Run([this] {
        AssertHeld();
        Exit(1);
      });
      return;
    }
    accept_starved_ = false;
    ++arriving_;
    auto stream = std::make_shared<SocketStream>(*fd);
    // On this thread, which waits for the hub lock in turn with the tasks
    // that asked before, not behind all the work queued for the runners.
    rt.RunHere(
        [this, stream] {
          AssertHeld();
          --arriving_;
          OnConnection(stream, "");
        },
        [] { return false; });
  }
}

void Hub::CheckSocket() {
  const std::optional<SocketId> now = SocketAt(listen_path_);
  {
    task::MutexLock l(&socket_mu_);
    if (now && now == socket_id_) return;
  }
  // Whatever answers there now (a hub started after this one lost its
  // lock file) keeps the path: taking it back and forth helps nobody.
  if (hubclient::Dial(listen_path_)) {
    if (!socket_taken_) Log("hub socket taken by another", listen_path_);
    socket_taken_ = true;
    return;
  }
  socket_taken_ = false;
  unlink(listen_path_.c_str());
  Result<int> fd = ListenUnix(listen_path_);
  if (!fd) {
    Log("hub error", fd.error().message());
    return;  // tried again at the next check
  }
  chmod(listen_path_.c_str(), 0600);
  close(listen_fd_);
  listen_fd_ = *fd;
  {
    task::MutexLock l(&socket_mu_);
    socket_id_ = SocketAt(listen_path_);
  }
  Log("hub listening again", listen_path_);
}

void Hub::IdleCheck() {
  const double idle_ms = Now() - last_message;
  // Exactly the limit is not enough: it must be more.
  if (idle_ms <= static_cast<double>(options_.idle_limit.count())) return;
  if (!conns.empty() || sessions.store.Len() > 0 || !machines.list.empty()) {
    return;
  }
  // A client that has just connected counts, whether the kernel still
  // holds its connection for the accept loop or the loop has handed it on
  // (looked at in that order, the order it moves in): leaving now would
  // drop it.
  pollfd waiting{listen_fd_.load(), POLLIN, 0};
  if (waiting.fd >= 0 && poll(&waiting, 1, 0) == 1 &&
      (waiting.revents & POLLIN) != 0) {
    return;
  }
  if (arriving_ > 0) return;
  Log("idle, exiting");
  Exit(0);
}

void Hub::StartSignalThread() {
  int fds[2];
  if (CloexecPipe(fds) != 0) {
    Log("hub error", "no pipe for signals");
    return;
  }
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_pipe_write.store(fds[1]);
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal_thread_ = std::thread([this, read_fd = fds[0]] {
    for (;;) {
      pollfd p[2] = {{read_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) {  // the hub is being stopped
        close(read_fd);
        return;
      }
      if (p[0].revents != 0) break;
    }
    {
      // A newer hub may have put its own socket at the path since: that
      // one is not ours to remove.
      task::MutexLock l(&socket_mu_);
      if (socket_id_ && SocketAt(socket_path()) == socket_id_) {
        unlink(socket_path().c_str());
      }
    }
    // As a task: it waits for the running task to end or block, so that
    // no task is half-way through a change when the process ends.
    rt.Run([this] {
      AssertHeld();
      Exit(0);
    });
  });
}

void Hub::Exit(int code) {
  // Files whose writes wait for the disk (a setting, a machine, a pick's
  // screenshot) are written before the process goes.
  FlushFileWrites(*this);
  if (saves.write_pending) {
    if (Status written = FlushSavesFile(*this); !written) {
      Log("saves lost at exit:", written.error());
    }
  }
  // Trust given on first sight whose write failed is tried once more
  // before the process ends (a failure is logged).
  if (relay) (void)relay->FlushLinks();
  if (lock_fd_ >= 0) ReleaseLock(HomePath("hub.lock"), getpid());
  integrations::StopServers();
  // A copy still waiting for a slow clipboard tool would die with the
  // process: let the writer finish it (each tool run is time-limited).
  clip.board.reset();
  // The log's last lines too, unless its disk holds them longer than a
  // moment: the process ends all the same (and standard error, which
  // goes to the same file, is no place to say so).
  (void)options_.log.Flush(kLogFlushLimit);
  if (options_.exit) {
    options_.exit(code);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kst::hub
