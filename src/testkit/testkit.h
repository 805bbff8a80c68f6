// Helpers for tests: running the real kst program, short-lived temporary
// folders and waiting for a condition with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "testkit/patience.h"

namespace kst::testkit {

// The kst program of this build: $KST_BINARY_DIR/kst (the variable is set
// for every registered test), else the nearest kst in a folder above the
// test program, else "kst" on the PATH.
std::string KstPath();

using EnvChanges =
    std::vector<std::pair<std::string, std::optional<std::string>>>;

// The environment changes that keep a program a test runs out of the
// user's files: HOME is `home`, and the XDG base folders are unset, so that
// what they would name (browsers' and agents' settings, caches) falls under
// that home too.
EnvChanges OwnHome(const std::string& home);
// OwnHome(`home`), and every KESTRINE_ variable of this process removed:
// the environment of a program started where nobody set any, as a browser
// starts its native host with the desktop session's environment.
EnvChanges WithoutKestrine(const std::string& home);

struct KstOptions {
  // The program to run; KstPath() when empty.
  std::string program;
  // KESTRINE_HOME for the run. When empty it names a folder that does not
  // exist, so that a test never touches the real ~/.kestrine by accident.
  std::string home;
  // Further changes to the inherited environment: a value sets the name,
  // no value removes it. They come after OwnHome of a temporary folder
  // made for the run, so a test that names HOME or an XDG folder here
  // gets it.
  EnvChanges env;
  std::string input;  // standard input
  // Standard input is /dev/null instead, a character device, which kst
  // takes for a terminal: nothing is piped in. `input` is not used then.
  bool stdin_terminal = false;
  // Standard output and error are one pseudo-terminal in raw mode (no
  // line-ending translation), as when a user runs kst in a terminal; what
  // kst writes on either comes back in `out`, byte for byte.
  bool output_terminal = false;
  std::string dir;  // working directory; the test's own when empty
  std::chrono::milliseconds timeout{30000};
};

// Runs kst with `args` to its end and captures its output and status.
// When the program cannot be started the result has exited false and the
// reason in `err`; a run that outlives the time limit is killed (with its
// process group) and has timed_out set.
ProcessResult RunKst(std::vector<std::string> args,
                     const KstOptions& options = {});

// A fresh folder under /tmp with a short name (Unix socket paths must stay
// under 108 bytes), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string Sub(std::string_view name) const;
  // Writes `contents` to path()/name, making missing folders; returns the
  // file's path. Stops the test program on failure.
  std::string Write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

// For a program a test runs as another user: the sanitizers' options of
// this process (ASAN_, LSAN_, TSAN_ and UBSAN_OPTIONS, "name=value" pairs
// joined by ':') rewritten so that the program can use them from a
// checkout only its owner may enter. Each file they name to read
// (suppressions) is copied into `dir`, which is made readable by all; the
// reports, which would go to a file (log_path) in a folder that user may
// not write, go to the program's standard error instead, where the test
// reads them. Empty where no such options are set. The build's own
// programs are still started from the checkout (setpriv keeps its
// privileges until the program has started).
EnvChanges SanitizerOptionsForAnotherUser(const TempDir& dir);

// A process of another user, which this test's user may not signal: as
// root, a `sleep 60` of root's that the test's programs run as `uid` and
// its group of the same number (through `as_user`; nobody unless given)
// may not signal; otherwise the first process on the machine that refuses
// this user a signal. `unavailable` says why there is none (no setpriv as
// root, no such process otherwise).
struct AnotherUsersProcess {
  long long pid = 0;
  // Root's sleeper, killed with this object; empty when not root.
  std::optional<Subprocess> sleeper;
  // What runs a program as that user, before its own words, and the
  // environment changes such a program needs: the sanitizers' options
  // rewritten for another user (SanitizerOptionsForAnotherUser), kept in
  // `readable`. Empty when not root.
  std::vector<std::string> as_user;
  EnvChanges env;
  std::unique_ptr<TempDir> readable;
  std::string unavailable;
};
AnotherUsersProcess FindAnotherUsersProcess(uid_t uid = 65534);

// Sets (a value) or removes (no value) an environment variable for the
// life of the object, then puts back what was there. Not thread-safe, as
// setenv is not: use it where no other thread of the test reads the
// environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The text of the file at `path`; "<missing>" when it cannot be read.
std::string ReadOrMissing(const std::string& path);

// Polls `condition` every few milliseconds until it holds (true) or `limit`
// passes (false).
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = kPatience);

// How many threads this process has now.
int ThreadCount();

// A refusal of the kestrine home as a test writes it: each "<another X>"
// in `text` written out as what every refusal offers last, another home
// outside the folder X.
std::string WithAnotherHome(std::string text);

// Runs `body` in a forked child of this process and returns the text it
// returned: for work that needs a change to the whole process (another
// uid, a resource limit, a seccomp filter) that the test itself must not
// take. The child ends without running the test program's exit handlers.
// A child that did not end by itself with status 0 (it was killed, or
// `body` threw) adds how it ended to the text.
std::string SaidInChild(const std::function<std::string()>& body);

}  // namespace kst::testkit
