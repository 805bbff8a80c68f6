/*
 * Finds the kst executable, builds the environment its children run with, and starts those
 * children. Run and StartHub, and the calls built on them, first go through Prepare, which does
 * the slow set-up once on a serial queue and then hands copies of the environment and runtime to
 * the main queue. One-shot commands move on from there to a background thread that waits for the
 * child, and their results come back to the main queue. The hub is not waited for that way: a
 * Child watches it from a detached thread, sharing with it a small locked state.
 */
#include "mac/app/shell/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include "base/subprocess.h"
#include "js/json.h"
#include "mac/app/shell/files.h"
#include "mac/app/shell/log.h"
#include "mac/app/shell/text.h"
#include "mac/platform/bundle.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/system.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;

// The login environment's values the app keeps its own of.
constexpr std::string_view kKeptNames[] = {"KESTRINE_HOME", "PWD", "SHLVL",
                                           "_"};

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because folders usually carry the execute permission too and would pass access alone.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string Utf8OrEmpty(std::string s) { return IsUtf8(s) ? s : std::string(); }

std::vector<std::string> Entries(const Environment& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// Splits at the first "=", so "A=b=c" gives A the value "b=c". emplace leaves an existing name
// alone, unlike ParseEnvironment, where the last one wins.
Environment ProcessEnvironment() {
  Environment env;
  for (const std::string& entry : CurrentEnvironment()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // first wins
  }
  return env;
}

std::vector<std::string> Argv(const Runtime& runtime,
                              const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (runtime.kst) {
    argv.push_back(*runtime.kst);
  } else {
    // env looks kst up in the PATH of the environment it is given, which is the widened one from
    // Merge and not the app's own.
    argv = {"/usr/bin/env", "kst"};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A status as the system reports it for a child: its exit code, or the
// number of the signal that ended it.
int StatusOf(const ProcessResult& r) {
  // The two ranges overlap: a child ended by SIGTERM gives 15, just like one that exits with 15.
  // The callers here only tell zero from non-zero or print the number.
  return r.exited ? r.exit_code : r.signal;
}

// A source that holds no executable kst falls through to the next one, so a stale KESTRINE_CLI
// does not stop the search. The variable is read from the app's own environment; setting it in a
// login profile has no effect here.
Runtime ResolveFrom(const CLI::Config& c) {
  if (auto it = c.environment.find("KESTRINE_CLI"); it != c.environment.end()) {
    if (auto kst = CLI::KstIn(it->second)) return {kst, it->second, false};
  }
  const std::string bundled = c.resource_path + "/cli";
  if (auto kst = CLI::KstIn(bundled)) return {kst, bundled, true};
  if (c.dev_cli) {
    if (auto kst = CLI::KstIn(*c.dev_cli)) return {kst, c.dev_cli, false};
  }
  // With kst empty, Argv falls back to the PATH.
  return {};
}

// Blocks the calling thread until the shell ends or is timed out, which is why Prepare calls it on
// its own queue. The -l flag makes the shell read the login profile, and env -0 ends entries with
// NUL because values may contain newlines.
Environment LoginEnvironmentFrom(const CLI::Config& c) {
  RunOptions o;
  o.argv = {c.login_shell, "-lc", "env -0"};
  o.env = Entries(c.environment);
  // Its own group, so that the time-out also ends what a hanging profile
  // started (which would otherwise hold the output open).
  o.group = ProcessOptions::Group::kNewGroup;
  o.timeout = c.shell_limit;
  o.timeout_signal = SIGTERM;
  o.kill_after = c.kill_after;
  Result<ProcessResult> r = RunProcess(o);
  if (!r) return {};  // no shell to start: nothing to say
  const int status = StatusOf(*r);
  if (status != 0) {
    if (c.log) {
      c.log("cli: the login shell's environment didn't come (status " +
            std::to_string(status) + ")");
    }
    // An empty result is harmless to Merge: the app's own values then stay as they are.
    return {};
  }
  return CLI::ParseEnvironment(r->out);
}

}  // namespace

std::string Runtime::Description() const {
  if (bundled && kst) return "bundled kst " + *kst;
  if (kst) return "dev kst " + *kst;
  return "kst on the PATH";
}

// Held by both the Child and its watching thread, so it stays valid whichever of them goes first.
struct Child::State {
  task::Mutex mu;
  bool ended GUARDED_BY(mu) = false;
};

// The detached thread captures the shared state and not the Child, so the Child may be destroyed
// while the process still runs; the process is collected all the same.
Child::Child(pid_t pid) : pid_(pid), state_(std::make_shared<State>()) {
  std::thread([pid, state = state_] {
    // Learn of the end without collecting it, so that the id cannot go to
    // another process while Terminate may still signal it.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) <
               0 &&
           errno == EINTR) {
    }
    {
      // This must come before the waitpid below. Until that call the ended process keeps its id,
      // and after this line Terminate no longer signals, so there is no moment when the id is free
      // and ended is still false.
      task::MutexLock lock(&state->mu);
      state->ended = true;
    }
    // Collects the process for real, which frees its id. It runs outside the lock because nothing
    // here depends on it any more.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool Child::Running() const {
  task::MutexLock lock(&state_->mu);
  return !state_->ended;
}

void Child::Terminate() {
  task::MutexLock lock(&state_->mu);
  // The lock is held across kill on purpose: the watching thread cannot mark the end, and so
  // cannot collect the process, between the test and the signal.
  if (!state_->ended) kill(pid_, SIGTERM);
}

struct CLI::State {
  explicit State(Config c) : config(std::move(c)) {}

  // Const, so any thread may read it without a lock. It has to stay above home, which is
  // initialised from it.
  const Config config;
  const std::string home = HomeFor(config.environment, config.user_home);
  // Set once, on env_queue, by the first Prepare; read by later tasks of
  // the same queue only.
  std::optional<Environment> env;
  // Filled in the same task as env, so a task that finds env set can rely on this too.
  std::optional<Runtime> runtime;
  // Last, so that it is drained before anything its tasks use goes away.
  platform::SerialQueue env_queue{"kestrine.cli.env"};
};

// The instance is never deleted, so work still under way when the process exits cannot find it
// destroyed.
CLI& CLI::Shared() {
  static CLI* cli = [] {
    Config c;
    c.environment = ProcessEnvironment();
    c.user_home = platform::UserHome();
    c.resource_path = platform::ResourcePath();
    c.dev_cli = platform::InfoString("KestrineDevCLI");
    c.login_shell = platform::LoginShell();
    c.log = [](std::string_view message) { Log(message); };
    return new CLI(std::move(c));
  }();
  return *cli;
}

CLI::CLI(Config config) : state_(std::make_unique<State>(std::move(config))) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
CLI::~CLI() = default;

const std::string& CLI::ProcessHome() {
  static const std::string home =
      HomeFor(ProcessEnvironment(), platform::UserHome());
  return home;
}

std::string CLI::HomeFor(const Environment& env, const std::string& user_home) {
  if (auto it = env.find("KESTRINE_HOME"); it != env.end()) return it->second;
  return user_home + "/.kestrine";
}

const std::string& CLI::home() const { return state_->home; }

// The body is always posted, even when everything is ready, so it never runs inside the caller's
// own call. Order holds because the serial queue posts to the main queue one task after another.
void CLI::Prepare(Body body) {
  State* s = state_.get();
  s->env_queue.Async([s, body = std::move(body)] {
    if (!s->env) {
      const Config& c = s->config;
      // This is set even when the login shell failed, so the shell is not tried again by later
      // calls.
      s->env =
          Merge(c.environment, LoginEnvironmentFrom(c), c.user_home, s->home);
      s->runtime = ResolveFrom(c);
      if (c.log) c.log("cli: " + s->runtime->Description());
    }
    // Copies go to the main queue, so env and runtime themselves are touched on env_queue alone.
    platform::OnMain(
        [body, env = *s->env, runtime = *s->runtime] { body(env, runtime); });
  });
}

// What the later steps need is copied into locals first, so the lambdas hold values and do not
// reach back into the CLI's state.
void CLI::Run(std::vector<std::string> args, double timeout_seconds,
              RunDone done) {
  const std::string user_home = state_->config.user_home;
  const milliseconds kill_after = state_->config.kill_after;
  // Seconds become whole milliseconds, at least 1: 20 gives 20000, while 0.0004 rounds to 0 and is
  // raised to 1, as is a negative value. The cap of 1e9 seconds keeps the product well inside
  // int64; infinity and NaN get that same 1000000000000.
  const auto limit = milliseconds(std::max<int64_t>(
      1, std::isfinite(timeout_seconds)
             ? std::llround(std::min(timeout_seconds, 1e9) * 1000)
             : int64_t{1000000000000}));
  Prepare([=, args = std::move(args), done = std::move(done)](
              const Environment& env, const Runtime& runtime) {
    RunOptions o;
    o.argv = Argv(runtime, args);
    o.env = Entries(env);
    o.dir = user_home;
    // Its own group, so that the time-out reaches whatever it started too.
    o.group = ProcessOptions::Group::kNewGroup;
    o.timeout = limit;
    o.timeout_signal = SIGTERM;
    o.kill_after = kill_after;
    // RunProcess returns only when the child is done, so it must not run on the main queue, where
    // this body is. Separate commands may therefore overlap and finish in any order.
    platform::InBackground([o = std::move(o), done] {
      Result<ProcessResult> r = RunProcess(o);
      // Stays -1 only when there is no result; err then carries the reason in place of the child's
      // output.
      int status = -1;
      std::string out, err;
      if (!r) {
        err = r.error().message();
      } else {
        status = StatusOf(*r);
        out = Utf8OrEmpty(std::move(r->out));
        err = Utf8OrEmpty(std::move(r->err));
      }
      platform::OnMain([done, status, out = std::move(out),
                        err = std::move(err)] { done(status, out, err); });
    });
  });
}

void CLI::StartHub(std::function<void(std::shared_ptr<Child>)> done) {
  const std::string home = state_->home;
  const std::string user_home = state_->config.user_home;
  const auto log = state_->config.log;
  Prepare([=, done = std::move(done)](const Environment& env,
                                      const Runtime& runtime) {
    // The folder has to exist before open, which creates the file but not its parents.
    MakeDirs(home, 0700);
    const std::string hub_log = home + "/hub.log";
    // O_APPEND keeps what earlier hubs wrote, and O_CLOEXEC keeps this descriptor out of other
    // programs the app starts. If open fails the hub is started anyway, without the log file.
    const int fd =
        open(hub_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ProcessOptions o;
    o.argv = Argv(runtime, {"hub"});
    o.env = Entries(env);
    o.dir = user_home;
    // The hub runs on by itself: a session of its own keeps it out of
    // whatever ends the app's process group.
    o.group = ProcessOptions::Group::kNewSession;
    o.in = Stdio::Null();
    if (fd >= 0) o.out = o.err = Stdio::Fd(fd);
    Result<Subprocess> child = Subprocess::Start(o);
    // The app's copy is no longer needed once the start has been tried, whether or not it worked.
    if (fd >= 0) close(fd);
    if (!child) {
      if (log) log("couldn't start the hub: " + child.error().message());
      done(nullptr);
      return;
    }
    // The id is read before Release gives the process up; from then on Child's thread is what
    // collects it.
    const pid_t pid = child->pid();
    child->Release();
    if (log) log("hub: started (" + runtime.Description() + ")");
    done(std::make_shared<Child>(pid));
  });
}

void CLI::RegisterAtLaunch() {
  const auto log = state_->config.log;
  // Run calls Prepare again from inside this body. That cannot deadlock, since Prepare only queues
  // its work and returns.
  Prepare([this, log](const Environment&, const Runtime& runtime) {
    if (!runtime.bundled || !runtime.root) return;
    Run({"install-host"}, 180,
        [log, root = *runtime.root](int status, const std::string&,
                                    const std::string& err) {
          if (!log) return;
          if (status != 0) {
            log("cli: couldn't register the native host: " +
                std::string(TrimSpace(err)));
          } else {
            log("cli: native host and ~/.kestrine/kst point at " + root);
          }
        });
  });
}

void CLI::Agents(std::function<void(js::Object)> done) {
  Run({"agents"}, 20,
      [done = std::move(done)](int status, const std::string& out,
                               const std::string&) {
        auto empty = [] { return js::NewObject(); };
        if (status != 0) return done(empty());
        auto parsed = js::ParseObject(out);
        if (!parsed) return done(empty());
        // One wrong value rejects the whole answer: {"a":{"on":true}} is passed on, but
        // {"a":{"on":true},"b":{"on":1}} gives an empty object, not just "a".
        for (const auto& [name, flags] : parsed->Entries()) {
          if (!flags.IsObject()) return done(empty());
          for (const auto& [flag, value] : flags.AsObject().Entries()) {
            if (!value.IsBool()) return done(empty());
          }
        }
        done(std::move(*parsed));
      });
}

void CLI::ConnectAgents(const std::vector<std::string>& except,
                        std::function<void(js::Object)> done) {
  std::vector<std::string> args = {"agents", "--connect"};
  // The names become one argument: "a" and "b" give --except a,b. With no names the flag is left
  // out altogether.
  if (!except.empty()) {
    std::string names;
    for (const std::string& name : except) {
      if (!names.empty()) names += ',';
      names += name;
    }
    args.push_back("--except");
    args.push_back(std::move(names));
  }
  const auto log = state_->config.log;
  Run(std::move(args), 180,
      [log, done = std::move(done)](int status, const std::string& out,
                                    const std::string& err) {
        // Progress lines may come first: the answer is the last line.
        std::string_view last;
        std::string_view rest = out;
        // For "working\n{}\n\n" the lines are "working", "{}" and an empty one, which is passed
        // over, so last ends as "{}". The views point into out, which lives until this callback
        // returns.
        while (!rest.empty()) {
          size_t nl = rest.find('\n');
          std::string_view line = rest.substr(0, nl);
          if (!line.empty()) last = line;
          rest = nl == std::string_view::npos ? std::string_view()
                                              : rest.substr(nl + 1);
        }
        // Tried before the status is looked at, so that a failing command's own object still
        // reaches the caller.
        if (auto parsed = js::ParseObject(last))
          return done(std::move(*parsed));
        const std::string n = std::to_string(status);
        if (log) {
          log("cli: agents --connect: status " + n + " " +
              std::string(LastChars(TrimSpace(err), 300)));
        }
        done(js::NewObject("error",
                           "kst agents --connect failed (status " + n + ")"));
      });
}

// Looks at the disk anew on each call, while Prepare keeps the runtime it found first.
Runtime CLI::Resolve() const { return ResolveFrom(state_->config); }

std::optional<std::string> CLI::KstIn(const std::string& dir) {
  for (const char* rel : {"/bin/kst", "/dist/go/kst"}) {
    std::string path = dir + rel;
    if (IsExecutableFile(path)) return path;
  }
  return std::nullopt;
}

// Starts a login shell on each call and blocks the caller meanwhile; the result is not kept.
Environment CLI::LoginEnvironment() const {
  return LoginEnvironmentFrom(state_->config);
}

// "A=1\0B=x=y\0" gives A "1" and B "x=y". A last piece without its NUL still counts, and a piece
// with an empty name, such as "=x", is skipped.
Environment CLI::ParseEnvironment(std::string_view output) {
  Environment env;
  while (!output.empty()) {
    size_t nul = output.find('\0');
    std::string_view piece = output.substr(0, nul);
    output = nul == std::string_view::npos ? std::string_view()
                                           : output.substr(nul + 1);
    size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos || eq == 0 ||
        !IsUtf8(piece)) {
      continue;
    }
    env[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return env;
}

// Works on its own copy of app. Names found only in app survive, and for names in both the login
// value wins, apart from the kept ones.
Environment CLI::Merge(Environment app, const Environment& login,
                       const std::string& user_home, const std::string& home) {
  for (const auto& [name, value] : login) {
    if (std::find(std::begin(kKeptNames), std::end(kKeptNames), name) !=
        std::end(kKeptNames)) {
      continue;
    }
    app[name] = value;
  }
  auto path = app.find("PATH");
  app["PATH"] = WidenPath(path == app.end() ? std::string_view() : path->second,
                          user_home);
  // Set last, so children use the folder the app settled on whatever either environment said.
  app["KESTRINE_HOME"] = home;
  return app;
}

// Existing folders keep their order and come first, so the user's choice of a tool wins over the
// added ones. With "/bin::/x" and home "/h" the result starts
// "/bin:/x:/h/.local/bin:/opt/homebrew/bin", and /bin is not added again.
std::string CLI::WidenPath(std::string_view path,
                           const std::string& user_home) {
  std::vector<std::string> dirs;
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty PATH entry means the current folder, so dropping it keeps lookups from depending on
    // where a child runs.
    if (!dir.empty()) dirs.emplace_back(dir);
    path = colon == std::string_view::npos ? std::string_view()
                                           : path.substr(colon + 1);
  }
  const std::string extra[] = {user_home + "/.local/bin",
                               "/opt/homebrew/bin",
                               "/usr/local/bin",
                               user_home + "/.bun/bin",
                               user_home + "/.opencode/bin",
                               user_home + "/.npm-global/bin",
                               "/usr/bin",
                               "/bin",
                               "/usr/sbin",
                               "/sbin"};
  for (const std::string& dir : extra) {
    // Compares exact text: "/bin/" does not count as "/bin". Repeats already in the given path are
    // left in.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
      dirs.push_back(dir);
    }
  }
  std::string joined;
  for (const std::string& dir : dirs) {
    if (!joined.empty()) joined += ':';
    joined += dir;
  }
  return joined;
}

}  // namespace kst::mac
