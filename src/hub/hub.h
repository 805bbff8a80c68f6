// The hub daemon: one object that owns the event runtime, the log and all
// hub state, so that tests can run a hub in-process on a temporary socket
// and `kst hub` makes one and calls Run.
//
// All hub state is plain data guarded by the hub lock (mu()), held by the
// one task that runs (see runtime.h). Every incoming line, timer tick and
// callback is a task; handlers and family code run inside tasks and say so
// with REQUIRES(hub.mu(), hub_state): the hub lock under both names the
// lock analysis knows it by, mu() for the hub's members below and
// hub_state for the records they lead to (hub_lock.h).
//
// How the families of ops add their state and handlers:
//   - State: a family keeps its hub state in one struct of its own, defined
//     in a data-only header `hub/<family>_state.h` (or a record header such
//     as session.h, login.h) and held here as one public member marked
//     GUARDED_BY(rt.mu()). Its functions, which need the Hub, live in
//     `hub/<family>.h` / `.cc` and take `Hub& hub` with
//     REQUIRES(hub.mu(), hub_state). A record the family shares through a
//     pointer (a pick, a session, a machine, a narration run, a sign-in)
//     has its fields GUARDED_BY(hub_state).
//     Connection fields are all in Conn (conn.h) already.
//   - Handlers: a family's op handlers live in `hub/<family>_ops.h` / `.cc`
//     (signature `Handler`, ops.h), and ops.cc names each under its family
//     in the table. A family that lands takes its ops off the table's one
//     list of ops not built yet. The table never changes at run time.
//   - Hooks of the core into families (connection clean-up, start-up
//     timers, idle rule) call family functions declared in the family's
//     header; where the family is not built yet, the function is there with
//     the least body that keeps the hub sound, and the family fills it in.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/limits.h"
#include "base/subprocess.h"
#include "base/version.h"
#include "hub/account/login.h"
#include "hub/account/saves_state.h"
#include "hub/clock.h"
#include "hub/command_state.h"
#include "hub/conn.h"
#include "hub/file_write_state.h"
#include "hub/hub_lock.h"
#include "hub/log.h"
#include "hub/machines/machine.h"
#include "hub/narration/narration_state.h"
#include "hub/ops.h"
#include "hub/picks/clip_state.h"
#include "hub/picks/picks_state.h"
#include "hub/sessions/choice_state.h"
#include "hub/sessions/session.h"
#include "hub/socket.h"
#include "hubclient/lines.h"
#include "hubclient/stream.h"
#include "js/value.h"
#include "machines/detect.h"
#include "machines/remote.h"
#include "relay/relay.h"
#include "share/publisher.h"
#include "task/runtime.h"
#include "task/thread_annotations.h"
#include "task/threads.h"
#include "thumb/thumbnailer.h"

namespace kst::account {
class PollClock;
}

namespace kst::hub {

class NarrationClock;

// The version a hub reports when it is not told its own.
inline constexpr std::string_view kDefaultVersion = kVersion;

struct HubOptions {
  // The folder of the hub's files (hub.lock, shots/, snapshots/, settings,
  // saves...). Required: `kst hub` passes the home the environment names,
  // read once at start; tests pass a temporary folder, so that hubs in
  // different homes can run side by side in one process and nothing
  // changes the environment under a running hub.
  std::string home;
  // The socket Run listens on; empty means <home>/hub.sock.
  std::string socket;
  // What hello reports as the hub's version.
  std::string version = std::string(kDefaultVersion);
  // Where the hub log goes (standard output by default).
  Logger log;
  // The idle rule: the hub ends itself when it has had no message for more
  // than idle_limit and has no connection, no session and no machine,
  // looked at every idle_check_every.
  std::chrono::milliseconds idle_limit = std::chrono::minutes(15);
  std::chrono::milliseconds idle_check_every = std::chrono::seconds(60);
  // Whether Run ends the process on SIGTERM and SIGINT.
  bool handle_signals = true;
  // How the process ends once the hub's exit steps are done; null ends it
  // with _exit. Tests record the code instead.
  std::function<void(int code)> exit;
  // The op table; null means DefaultOps(). Must outlive the hub.
  const OpTable* ops = nullptr;
  // Runs the uplink over a relay channel that the other machine accepted,
  // announcing this machine as `host`, and returns when the link ends.
  // Empty: such a channel ends at once.
  std::function<Status(std::shared_ptr<hubclient::Stream> stream,
                       const std::string& host)>
      uplink;
  // Makes the thumbnails of pick screenshots; null means this platform's
  // (thumb::System()).
  std::shared_ptr<thumb::Thumbnailer> thumbnailer;
  // How many bytes may wait for a connection that does not read before
  // the hub closes it.
  size_t output_limit = kOutboxLimit;
  // The longest line a connection may send (its line feed not counted);
  // one that sends a longer one is closed.
  size_t max_line = kMaxLine;
  // The clock of device-code sign-in polls; null: the system's. Must
  // outlive the hub.
  account::PollClock* poll_clock = nullptr;
  // The clock of a stopping narration's pause and of a kept recording's
  // hour; null: real time on the hub's runtime. Must outlive the hub.
  NarrationClock* narration_clock = nullptr;
  // Where a machine link's remote line downloads the install script from,
  // and what that script must hash to.
  machines::InstallSource install = machines::BuiltinInstall();
  // How a machine's link loop waits out its back-off: until `d` has passed
  // (false) or `wake` fires (true). Called without the hub lock. Null:
  // wake.WaitFor(d).
  std::function<bool(Wake& wake, std::chrono::milliseconds d)> backoff;
  // Finds the candidate machines; called without the hub lock. Null:
  // machines::Detect on the user's home folder.
  std::function<std::vector<machines::Found>()> detect;
  // Starts the ssh process of a machine link; called without the hub
  // lock. Null: SshProcess::Start.
  std::function<Result<std::shared_ptr<SshProcess>>(const ProcessOptions&)>
      start_ssh;
  // Replaces a file of the hub's whole (file_writes.h); called without the
  // hub lock, one write at a time. Null: WriteFileAtomic.
  std::function<Status(const std::string& path, std::string_view content,
                       const AtomicWrite& how)>
      write_file;
};

class Hub {
 public:
  explicit Hub(HubOptions options);
  // Stops accepting, shuts every connection down, waits for the readers
  // and writers, then for every task. REQUIRES: outside the hub's tasks,
  // and no task waits for ever (settle what tests made tasks wait for).
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  task::Mutex& mu() RETURN_CAPABILITY(rt.mu()) { return rt.mu(); }
  // The hub lock, and with it the hub state in records (hub_lock.h).
  void AssertHeld() ASSERT_CAPABILITY(rt.mu(), hub_state) { rt.AssertHeld(); }
  const Logger& logger() const { return options_.log; }
  template <class... V>
  void Log(const V&... values) const {
    options_.log.Log(values...);
  }
  const std::string& version() const { return options_.version; }
  const HubOptions& options() const { return options_; }
  // HubOptions::home, and the socket Run listens on. Any thread.
  const std::string& home() const { return options_.home; }
  const std::string& socket_path() const { return options_.socket; }
  // <home>/<name>, joined and cleaned. Any thread.
  std::string HomePath(std::string_view name) const;

  // --- Start-up and the end of the process (startup.cc) ---

  // The daemon: makes sure of the home directory, takes hub.lock, listens
  // on hub.sock, starts the relay, the machines and the timers, and serves
  // on the calling thread. Returns at once (success) when another hub
  // runs; otherwise returns only after Stop (tests) or never (the process
  // ends through Exit).
  Status Run() EXCLUDES(rt.mu());

  // For tests: listens on `path` and accepts connections on a thread of
  // its own; no lock file, timers or signals. Fails when it cannot listen.
  Status Listen(const std::string& path) EXCLUDES(rt.mu());

  // Stops accepting: Run returns, the accept thread of Listen ends. Open
  // connections go on. Any thread.
  void Stop();

  // The one way the hub process ends: writes pending saves and trust
  // links, removes hub.lock when it is this process's, stops the
  // integration servers, and ends the process with `code` (or calls
  // HubOptions::exit).
  void Exit(int code) REQUIRES(rt.mu(), hub_state);

  // Runs `body` on a thread of its own, which the hub waits for as it
  // ends (the relay's dialers, readers and uplinks). Fails with the
  // system's reason when no thread can be made; `body` is then dropped.
  Status SpawnThread(std::move_only_function<void()> body) {
    return threads_.Spawn(std::move(body));
  }

  // --- Connections (conn.cc) ---

  // Registers a new connection over `stream` (peer key empty for one from
  // this machine) and starts its reader. Inside a task.
  ConnRef OnConnection(std::shared_ptr<hubclient::Stream> stream,
                       std::string peer_key) REQUIRES(rt.mu(), hub_state);

  // Writes `v` as one JSON line to `c` through its outbox; nothing when
  // the connection has ended. Blocks at most about 2 ms. A value handed
  // over (a reply built for the call) is freed before the line is written.
  void Send(Conn& c, js::Value v) REQUIRES(rt.mu(), hub_state);
  // The answer to a request of `c`: written even when `c`'s input has
  // ended, and the last one outstanding closes the output of a connection
  // that has ended. An answer made by the task `c`'s reader runs (`kept`)
  // is kept back until the reader has let the message go: the write wakes
  // the client, which then often waits for the reader's core, so work left
  // for after it would delay the answer. A late one (an awaiting op's) is
  // pushed at once.
  void Reply(Conn& c, js::Value v, bool kept = true)
      REQUIRES(rt.mu(), hub_state);

  // The end of a connection: off the list, marked gone, outbox closed, and
  // what its role asks. Does nothing for a connection already cleaned up.
  void Cleanup(const ConnRef& c) REQUIRES(rt.mu(), hub_state);

  // --- Dispatch (dispatch.cc) ---

  // Handles one message from `c`: an answer to a pending command, or a
  // request whose reply (or error reply) is sent back.
  void OnMessage(const ConnRef& c, const js::Value& m)
      REQUIRES(rt.mu(), hub_state);

  // Calls `h`; an exception becomes an error with its text and the log
  // line "hub error", the op and the text.
  Result<js::Value> Call(const Handler& h, const ConnRef& c,
                         const js::Object& m) REQUIRES(rt.mu(), hub_state);
  // Starts `h` on this task; `reply` gets its result (a failure made an
  // error as Call does) in the task where it ends, before this returns
  // when it never waits.
  void Call(const AwaitingHandler& h, const ConnRef& c, js::Object m,
            std::move_only_function<void(Result<js::Value>)> reply)
      REQUIRES(rt.mu(), hub_state);

  // --- Hub state (hub lock) ---

  // Every open connection, in arrival order.
  std::vector<ConnRef> conns GUARDED_BY(rt.mu());
  // The number of the last connection made.
  int64_t conn_counter GUARDED_BY(rt.mu()) = 0;
  // Milliseconds: when the hub was made, then the start of each message.
  double last_message GUARDED_BY(rt.mu()) = 0;
  // Browser commands awaiting their answers.
  CommandState commands GUARDED_BY(rt.mu());
  // The agent sessions.
  SessionState sessions GUARDED_BY(rt.mu());
  // The machines linked over ssh.
  MachineState machines GUARDED_BY(rt.mu());
  // The relay client; made at start-up.
  std::unique_ptr<relay::Relay> relay GUARDED_BY(rt.mu());
  // The sign-in in progress.
  AccountState account GUARDED_BY(rt.mu());
  // The saved shares.
  SavesState saves GUARDED_BY(rt.mu());
  // The picks.
  PickState picks GUARDED_BY(rt.mu());
  // The narration in progress and the finished ones.
  NarrationState narration GUARDED_BY(rt.mu());
  // The clipboard stack and the clipboard it writes to.
  ClipState clip GUARDED_BY(rt.mu());
  // The questions of which session gets a pick, awaiting the user.
  ChoiceState choices GUARDED_BY(rt.mu());
  // The hub's files waiting to be written with the lock given up.
  FileWriteState file_writes GUARDED_BY(rt.mu());

 private:
  class Source;
  struct Reading;
  // Reads `r`'s connection line by line, each line's task run on this
  // thread. When a task first blocks, reading goes on on another thread
  // and this one stays with the task. When a socket has nothing more to
  // read for now, it waits in the runtime's poller, and reading goes on
  // once it has (on a runner). At the end of input the connection is
  // cleaned up.
  void ReadLines(const std::shared_ptr<Reading>& r) EXCLUDES(rt.mu());
  // Has ReadLines go on with `r` elsewhere: a socket on the runtime's
  // runners, another stream on a thread of the pool. Fails when no thread
  // can be had.
  Status ReadOn(const std::shared_ptr<Reading>& r);
  // The id of the request `line` holds, read without the rest of it;
  // undefined when there is none.
  static js::Value IdOf(std::string_view line);
  // Logs a connection closed because its unread output passed the limit.
  void LogPushed(const Conn& c, Pushed pushed) REQUIRES(rt.mu(), hub_state);
  // Accepts on listen_fd_ until Stop; a failure logs "hub error" and ends
  // the process with 1.
  void AcceptLoop();
  // Shuts every open connection's stream down (its reader then ends and
  // cleans the connection up).
  // Also ends every pending browser command with the error "hub closing",
  // and every question to the user without a session, since the runtime's
  // end drops the timers that would time them out.
  void ShutdownConns() EXCLUDES(rt.mu());
  // Ends the hub when it has been idle too long (a timer task).
  void IdleCheck() REQUIRES(rt.mu(), hub_state);
  // Ends the process on SIGTERM or SIGINT, removing the socket file when
  // it is still the one this hub bound.
  void StartSignalThread();
  // Listens on the socket path afresh when it no longer leads to this hub
  // (removed, or replaced by a file nothing answers on); a path another
  // server answers on is left to it. Accept thread only.
  void CheckSocket();

  const HubOptions options_;
  const OpTable& ops_;

  // Replaced by the accept thread; read by the idle check.
  std::atomic<int> listen_fd_ = -1;
  // Connections accepted and not yet taken on by the hub's tasks.
  std::atomic<int> arriving_ = 0;
  std::string listen_path_;
  // The socket file Run bound (device and inode), so that the hub never
  // removes, nor mistakes for its own, one that another put at its path.
  task::Mutex socket_mu_;
  std::optional<SocketId> socket_id_ GUARDED_BY(socket_mu_);
  // Run's accept loop looks after the socket path; Listen's does not.
  bool watch_socket_ = false;
  // Logged once while another server holds the socket path.
  bool socket_taken_ = false;
  int wake_[2] = {-1, -1};  // written by Stop to end the accept loop
  std::atomic<bool> stopping_ = false;
  std::thread accept_thread_;  // Listen's
  // The accept loop ran out of descriptors and waits for some to free
  // (logged once per spell). Accept thread only.
  bool accept_starved_ = false;
  std::thread signal_thread_;
  int lock_fd_ = -1;  // hub.lock, held for the hub's life

  // The threads of SpawnThread.
  task::ThreadGroup threads_;

  // The connections whose reading has not ended: the hub's end waits for
  // each to clean its connection up, while the runtime still runs.
  task::Mutex readers_mu_;
  task::CondVar readers_ended_;
  int64_t readers_ GUARDED_BY(readers_mu_) = 0;

 public:
  // The share server's requests made in the background (hosted links), a
  // few at a time, in order. Any thread. Stopped as the hub ends, and
  // then waited for after the runtime, whose tasks may still ask it.
  share::Publisher publisher;

  // The event runtime: tasks, timers, blocking calls, and the pool that
  // also carries connection readers and outbox writers. Last, so that it
  // goes first: its end waits for every task and reader, which may still
  // touch the state above.
  task::Runtime rt;
};

}  // namespace kst::hub
