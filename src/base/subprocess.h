// Child processes that behave: every descriptor we open for them is
// close-on-exec, the child starts with an empty signal mask and every signal
// at its default action (so an ignored SIGPIPE in this process does not
// leak into tools we run) and the descriptor limit this process started
// with (ChildDescriptorLimit), and a child run under a time limit is killed
// and reaped, never left behind.
//
// Two levels: Subprocess starts a child and leaves its pipes to the caller
// (streams, long-lived children, the detached hub); RunProcess runs one to
// the end and hands back what it wrote.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace kst {

// Where one of the child's standard descriptors goes.
struct Stdio {
  enum class Kind { kInherit, kNull, kPipe, kFd };
  Kind kind = Kind::kInherit;
  int fd = -1;  // for kFd: a descriptor of ours, duplicated into the child

  static Stdio Inherit() { return {}; }
  static Stdio Null() { return {Kind::kNull, -1}; }
  static Stdio Pipe() { return {Kind::kPipe, -1}; }
  static Stdio Fd(int fd) { return {Kind::kFd, fd}; }
};

struct ProcessOptions {
  // argv[0] is the program: a path when it holds a slash, else looked up on
  // the PATH of the child's environment (this process's PATH when the
  // environment is inherited). REQUIRES: not empty.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries; this process's
  // (CurrentEnvironment(), overrides included) when unset.
  std::optional<std::vector<std::string>> env;
  // Changes laid over that environment in order: a value sets the name, no
  // value removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> set_env;
  // The child's working directory; this process's when empty.
  std::string dir;

  enum class Group {
    kSame,        // stays in this process's group
    kNewGroup,    // leads a new process group (killed as a group)
    kNewSession,  // leads a new session, detached from our terminal
  };
  Group group = Group::kSame;

  Stdio in, out, err;
  // Further descriptors the child gets: each pair is the number it has in
  // the child (3 or more) and a descriptor of ours that is duplicated
  // onto it. Ours stay open here, and nothing else leaks to the child.
  std::vector<std::pair<int, int>> fds;
};

// A started child. Not copyable; movable. The destructor of a Subprocess
// whose child has not been reaped kills it (its whole group when it leads
// one) and reaps it, so no child outlives its owner by accident; Release()
// is the way to let one run on.
class Subprocess {
 public:
  // Starts the child. Fails with "<program>: not found in PATH" or
  // "start <program>: <reason>" (bad directory, not executable, ...); no
  // descriptor or child is left behind on failure.
  static Result<Subprocess> Start(const ProcessOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes asked for with Stdio::Pipe(), else -1. They are
  // close-on-exec and blocking; the Subprocess closes them on destruction
  // unless taken.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Hands a pipe end over to the caller, who then closes it.
  int TakeStdin() { return std::exchange(in_, -1); }
  int TakeStdout() { return std::exchange(out_, -1); }
  int TakeStderr() { return std::exchange(err_, -1); }
  void CloseStdin();

  // Sends `signal` to the child, or to its whole group when it leads one.
  // Does nothing once the child has been reaped.
  void Kill(int signal);

  // Blocks until the child ends and returns its wait status. Returns the
  // same status again when called after the child was reaped.
  int Wait();
  // The wait status if the child has ended (reaping it), else nothing.
  // Never blocks.
  std::optional<int> TryWait();

  // Gives up ownership: the child runs on and is neither killed nor reaped
  // by this object. For children that must outlive this process (the hub
  // started in its own session).
  void Release();

 private:
  Subprocess() = default;
  void CloseAll();

  pid_t pid_ = -1;
  bool leads_group_ = false;
  bool reaped_ = false;
  int status_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
};

struct ProcessResult {
  // The raw wait status; see exited/exit_code/signal for its parts.
  int status = 0;
  bool exited = false;     // ended by exit() rather than a signal
  int exit_code = -1;      // when exited
  int signal = 0;          // the signal that ended it, when !exited
  bool timed_out = false;  // killed because the time limit passed
  // Reading was given up once drain_limit passed after the child ended.
  bool output_cut = false;
  std::string out, err;

  bool ok() const {
    return exited && exit_code == 0 && !timed_out && !output_cut;
  }
};

struct RunOptions : ProcessOptions {
  // Written to the child's standard input, which is then closed. The child
  // reads an empty input when this is unset.
  std::optional<std::string> input;
  // Zero means no limit. A child with a limit leads a process group of its
  // own (a new session when asked for), so what it starts is in that group
  // too; when the limit passes the whole group gets `timeout_signal` and the
  // child is reaped. What it wrote so far is kept.
  std::chrono::milliseconds timeout{0};
  // A signal other than SIGKILL lets the child end in its own way; one that
  // has not ended `kill_after` later gets SIGKILL, so the call never waits
  // on a child that ignores the first signal.
  int timeout_signal = SIGKILL;
  std::chrono::milliseconds kill_after{2000};
  // Capture standard error; when false it is inherited.
  bool capture_err = true;
  // Capture standard output; when false it goes to /dev/null. For tools
  // that leave a background child holding their output open (clipboard
  // owners on X11 and Wayland), which would otherwise hold the call.
  bool capture_out = true;
  // When set, the pipes are read at most this long after the child has
  // ended; pipes a grandchild still holds open then are closed and the
  // result has output_cut set. Unset, reading waits for their end (or the
  // time limit).
  std::optional<std::chrono::milliseconds> drain_limit;
  // When set, the child leads a process group of its own, and what of the
  // group is left once the call ends (a helper it forked and left holding
  // its output) is killed with it. For tools that are known to leave such
  // helpers behind when they fail.
  bool end_group = false;
};

// Runs a child to its end (or its time limit) with standard output (and
// error) captured. Blocks. The child's standard input is a pipe fed with
// `input`; a child that exits without reading it is fine. Reading stops at
// end of file on the pipes, so a grandchild that keeps them open holds the
// call until it closes them or the time limit passes, unless drain_limit
// cuts that wait short. Fails only when the
// child cannot be started; a non-zero status or a time-out is reported in
// the result.
Result<ProcessResult> RunProcess(const RunOptions& options);

// Where `program` would be started from: itself when it holds a slash,
// else the first executable file of that name along this process's PATH
// (the standard directories when PATH is unset); nothing when there is
// none. Blocks on the file system.
std::optional<std::string> FindProgram(const std::string& program);

// pipe(2) with both ends close-on-exec; 0, or -1 with errno set. Where the
// system lacks pipe2 the flag is set right after, and a child forked by
// another thread in between could inherit the ends.
int CloexecPipe(int fds[2]);

}  // namespace kst
