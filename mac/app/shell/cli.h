// Running kst. The app never links kst; it runs it as a child process,
// and this is the one place that knows how: where the executable is (in
// the app bundle, a development checkout or on the PATH), the environment
// every child runs with (the user's login-shell environment laid over the
// app's own, a widened PATH and KESTRINE_HOME), one-shot commands under a
// time-out, and the long-lived hub.
//
// Every completion runs on the main queue; every operation may be called
// from any thread. A CLI must outlive the operations it has under way (the
// app's own one lives as long as the process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "js/value.h"

namespace kst::mac {

using Environment = std::map<std::string, std::string>;

// Where kst is.
struct Runtime {
  // The executable's absolute path; none: run it as `/usr/bin/env kst`,
  // from the PATH.
  std::optional<std::string> kst;
  // The folder it was found in (the one its source named).
  std::optional<std::string> root;
  // Whether it is the copy inside the app bundle.
  bool bundled = false;

  // For log lines: "bundled kst <path>", "dev kst <path>" or "kst on the
  // PATH".
  std::string Description() const;
};

// A child the app started and does not wait for: the hub. It runs on by
// itself; a thread of its own collects it when it ends.
class Child {
 public:
  // Takes over the running child `pid`.
  explicit Child(pid_t pid);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has not ended yet.
  bool Running() const;
  // Sends it SIGTERM while it runs (never a process that took its id
  // after it ended).
  void Terminate();

 private:
  struct State;
  pid_t pid_;
  std::shared_ptr<State> state_;
};

class CLI {
 public:
  // What the CLI works from. The app's own instance takes it from the
  // process and its bundle; tests give their own.
  struct Config {
    Environment environment;             // the app's own process environment
    std::string user_home;               // working folder of every child
    std::string resource_path;           // the bundle's resources; "" when none
    std::optional<std::string> dev_cli;  // the Info.plist's KestrineDevCLI
    std::string login_shell = "/bin/zsh";
    // How long the login shell may take to print its environment.
    std::chrono::milliseconds shell_limit{5000};
    // How long a child gets to end after SIGTERM before SIGKILL follows.
    std::chrono::milliseconds kill_after{5000};
    std::function<void(std::string_view)> log;  // the app log
  };

  // The prepared environment and the runtime, handed to Prepare's body.
  using Body =
      std::function<void(const Environment& env, const Runtime& runtime)>;
  // A command's exit status (the signal's number for a child a signal
  // ended, -1 when it could not be started), standard output and standard
  // error (each "" when it is not UTF-8).
  using RunDone = std::function<void(int status, const std::string& out,
                                     const std::string& err)>;

  // The app's own.
  static CLI& Shared();

  explicit CLI(Config config);
  ~CLI();
  CLI(const CLI&) = delete;
  CLI& operator=(const CLI&) = delete;

  // The data folder the app shares with kst, of this process: HomeFor the
  // process's environment. Worked out once.
  static const std::string& ProcessHome();
  // KESTRINE_HOME when `env` has it (even empty), else
  // <user_home>/.kestrine.
  static std::string HomeFor(const Environment& env,
                             const std::string& user_home);
  const std::string& home() const;

  // Runs `body` on the main queue with the environment and runtime. The
  // first call builds them on a queue of their own (waiting up to
  // shell_limit for the login shell) and logs "cli: " with the runtime's
  // description; later calls reuse them, and bodies run in the order of
  // the calls.
  void Prepare(Body body);

  // Runs kst with `args` (no program name), standard input empty, in the
  // user's home folder. Past `timeout_seconds` the child and everything it
  // started get SIGTERM (SIGKILL kill_after later if they linger).
  // `done` runs once, on the main queue.
  void Run(std::vector<std::string> args, double timeout_seconds, RunDone done);

  // Starts `kst hub` in a session of its own, its output appended to
  // <home>/hub.log (made 0644, the home folder 0700 first), and logs the
  // start. `done` gets the hub process, or null when it could not start.
  // Never stops the hub. `done` runs on the main queue.
  void StartHub(std::function<void(std::shared_ptr<Child>)> done);

  // With a kst inside the app bundle: `kst install-host` (180 s), logging
  // whether the native host now points at it.
  void RegisterAtLaunch();

  // `kst agents` (20 s): its object of agents when it exits 0 and prints
  // an object of objects of booleans; an empty object in every other case.
  void Agents(std::function<void(js::Object)> done);

  // `kst agents --connect [--except a,b]` (180 s): the object of the last
  // non-empty line of its output whatever its status, else (logged)
  // {"error": "kst agents --connect failed (status N)"}.
  void ConnectAgents(const std::vector<std::string>& except,
                     std::function<void(js::Object)> done);

  // The pieces, for tests.

  // Where kst is: KESTRINE_CLI, then the bundle's Resources/cli, then the
  // Info.plist's KestrineDevCLI, each holding bin/kst or dist/go/kst.
  Runtime Resolve() const;
  // dir/bin/kst or dir/dist/go/kst, the first that is an executable file.
  static std::optional<std::string> KstIn(const std::string& dir);
  // The login shell's environment; empty when it cannot start, fails or
  // takes longer than shell_limit (logged, but for a shell that cannot
  // start).
  Environment LoginEnvironment() const;
  // NAME=value pieces separated by NUL bytes (env -0): pieces without "="
  // or not UTF-8 are skipped, a later NAME replaces an earlier one.
  static Environment ParseEnvironment(std::string_view output);
  // The children's environment: `login` laid over `app` (but for
  // KESTRINE_HOME, PWD, SHLVL and _), PATH widened, KESTRINE_HOME = home.
  static Environment Merge(Environment app, const Environment& login,
                           const std::string& user_home,
                           const std::string& home);
  // `path` without empty entries, followed by the usual tool folders that
  // it lacks.
  static std::string WidenPath(std::string_view path,
                               const std::string& user_home);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kst::mac
