#include "chromium/chromium.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "chromium/user_namespaces.h"
#include "js/value.h"

namespace kst::chromium {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kReadyLimit{30};
// How long the browser's last words may take to reach their end once the
// shell has ended it: only a helper that left its process group holds
// them open longer.
constexpr std::chrono::seconds kLastWordsWait{2};

// The shell that owns the browser: $1 is the profile to remove at the end
// (empty: none), the rest the browser's command line. The browser leads a
// session of its own, so that its helpers go with it, and gets the
// DevTools pipe as its descriptors 3 and 4, which the shell then closes
// (the browser's end must be the pipe's end). The shell's own standard
// input is the lifeline from this process, read in the background (an
// asynchronous list reads /dev/null unless told otherwise, hence
// descriptor 5). The browser's standard error is descriptor 6, which
// leads to this process; the shell's own goes nowhere, so that once this
// process has gone no word of the shell's can end it (SIGPIPE) before it
// has cleared up. The profile goes once the browser's last helper has (a
// dying one may still write there).
constexpr const char* kKeeper = R"(profile=$1; shift
exec 5<&0
setsid "$@" </dev/null >/dev/null 2>&6 5<&- 6>&- &
browser=$!
exec 3<&- 4<&- 6>&-
{ read -r _ <&5; kill -KILL "-$browser" 2>/dev/null || kill -KILL "$browser"; } &
watch=$!
exec 5<&-
wait "$browser"
status=$?
kill -KILL "-$browser" 2>/dev/null
kill "$watch" 2>/dev/null
tries=0
while kill -0 "-$browser" 2>/dev/null && [ "$tries" -lt 100 ]; do
  sleep 0.05; tries=$((tries + 1))
done
[ -z "$profile" ] || rm -rf "$profile"
exit "$status"
)";

bool Executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

int ExitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The command line that runs a program in a network namespace of its own,
// once it has been seen to work here: inside a user namespace where this
// process's user and group are themselves, so that a user needs no
// privilege and root's is root there alone. The kernel gives no user
// namespace to a process in a chroot, even root's, and root needs none
// for a network namespace: there root's is made directly, and the program
// runs with none of root's privileges (util-linux's setpriv takes them
// all), as little as it would have had in a user namespace. Where neither
// works, the browser does not start: its pages must reach no network, and
// the flags alone do not hold that.
Result<std::vector<std::string>> OwnNetwork() {
  const std::string refused =
      "chromium: cannot run the browser in a network of its own: ";
  const std::string ends =
      "; its pages must reach no network, so it does not start";
  std::optional<std::string> unshare = FindProgram("unshare");
  if (!unshare || !Executable(*unshare)) {
    return Fail(refused + "unshare, of util-linux, is not on the PATH" + ends);
  }
  std::vector<std::string> own = {*unshare,
                                  "--user",
                                  "--map-user=" + std::to_string(geteuid()),
                                  "--map-group=" + std::to_string(getegid()),
                                  "--net",
                                  "--"};
  // The user namespace's refusal is the one that says why: root's direct
  // way fails only where that one does too.
  const std::optional<std::string> said = UnshareRefusal(own);
  if (!said) return own;
  if (geteuid() == 0) {
    if (std::optional<std::string> setpriv = FindProgram("setpriv");
        setpriv && Executable(*setpriv)) {
      std::vector<std::string> direct = {*unshare, "--net", "--", *setpriv};
      // None of root's privileges is left, nor can one come back.
      direct.insert(direct.end(),
                    {"--bounding-set=-all", "--inh-caps=-all", "--"});
      if (!UnshareRefusal(direct)) return direct;
    }
  }
  return Fail(refused + Explained(*said) + ends);
}

}  // namespace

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

Status CanHaveOwnNetwork() {
  Result<std::vector<std::string>> own = OwnNetwork();
  if (!own) return Fail(own.error());
  return {};
}

std::vector<std::string> Flags(const Options& options,
                               const std::string& profile, bool root) {
  std::vector<std::string> flags = {
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--no-default-browser-check", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
      "--hide-scrollbars", "--proxy-server=http://127.0.0.1:9",
      // What goes through the proxy goes nowhere. WebRTC's UDP does not go
      // through it, and Chromium's switch for WebRTC's IP handling policy
      // was seen to change nothing: only a browser without network
      // (Network::kNone) keeps a page's STUN and TURN requests in.
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
      "--remote-debugging-pipe", "--user-data-dir=" + profile};
  // Chromium will not start its sandbox as root; anyone else keeps it.
  if (root) flags.insert(flags.begin() + 1, "--no-sandbox");
  if (options.devtools_port) {
    flags.push_back("--remote-debugging-address=127.0.0.1");
    flags.push_back("--remote-debugging-port=0");
  }
  flags.insert(flags.end(), options.args.begin(), options.args.end());
  return flags;
}

Result<std::unique_ptr<Browser>> Browser::Start(Options options) {
  if (options.devtools_port && options.network != Network::kLoopback) {
    return Fail("chromium: a DevTools port is of use only on the loopback");
  }
  Result<std::string> program = Program();
  if (!program) return Fail(program.error());
  std::vector<std::string> isolated;  // what runs the browser without network
  if (options.network == Network::kNone) {
    Result<std::vector<std::string>> own = OwnNetwork();
    if (!own) return Fail(own.error());
    isolated = std::move(*own);
  }
  std::unique_ptr<Browser> b(new Browser);
  std::string made;  // the profile this call made, removed with the browser
  if (options.user_data_dir.empty()) {
    const std::string tmp = GetEnv("TMPDIR").value_or("");
    std::string pattern =
        (tmp.empty() ? std::string("/tmp") : tmp) + "/kestrine-chromium-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      return Fail("chromium: cannot make a profile folder under " +
                  (tmp.empty() ? std::string("/tmp") : tmp));
    }
    made = pattern;
    b->profile_ = pattern;
  } else {
    b->profile_ = options.user_data_dir;
  }
  int pipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) {
    if (!made.empty()) rmdir(made.c_str());
    return Fail("chromium: cannot make its DevTools pipe");
  }
  // A socket rather than a pipe: shutting it down wakes its reader however
  // many of the browser's helpers still hold the other end.
  int err[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) != 0) {
    close(pipe[0]);
    close(pipe[1]);
    if (!made.empty()) rmdir(made.c_str());
    return Fail("chromium: cannot make a socket for its standard error");
  }
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", kKeeper, "kestrine-chromium", made};
  o.argv.insert(o.argv.end(), isolated.begin(), isolated.end());
  o.argv.push_back(*program);
  for (std::string& flag : Flags(options, b->profile_, geteuid() == 0)) {
    o.argv.push_back(std::move(flag));
  }
  o.argv.push_back(options.url);
  // A home of the browser's own in its profile, the XDG folders unset: it
  // writes crash reports, caches and a dconf cache there, never under the
  // user's ~/.config or ~/.cache. A HOME or XDG folder in the options'
  // `env` still wins.
  const std::string home = b->profile_ + "/home";
  mkdir(b->profile_.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  o.set_env = {{"HOME", home},
               {"XDG_CONFIG_HOME", std::nullopt},
               {"XDG_DATA_HOME", std::nullopt},
               {"XDG_CACHE_HOME", std::nullopt},
               {"XDG_STATE_HOME", std::nullopt}};
  o.set_env.insert(o.set_env.end(), options.env.begin(), options.env.end());
  o.group = ProcessOptions::Group::kNewSession;
  o.in = Stdio::Pipe();
  o.out = Stdio::Null();
  o.err = Stdio::Null();
  o.fds = {{3, pipe[1]}, {4, pipe[1]}, {6, err[1]}};
  Result<Subprocess> keeper = Subprocess::Start(o);
  close(pipe[1]);
  close(err[1]);
  b->said_ = std::make_unique<LastWords>(err[0]);
  if (!keeper) {
    close(pipe[0]);
    if (!made.empty()) {
      rmdir(home.c_str());
      rmdir(made.c_str());
    }
    return Fail("chromium: " + keeper.error().message());
  }
  b->keeper_.emplace(std::move(*keeper));
  devtools::Client::Options client;
  client.what = "chromium";
  client.events = std::move(options.events);
  client.ended = std::move(options.ended);
  Result<std::unique_ptr<devtools::Client>> opened =
      devtools::Client::Open(devtools::OverPipe(pipe[0]), std::move(client));
  if (!opened) return Fail("chromium: " + opened.error().message());
  b->devtools_ = std::move(*opened);

  // From here on the destructor ends the browser on every way out.
  const auto deadline = Clock::now() + kReadyLimit;
  auto ended = [&]() -> Result<std::unique_ptr<Browser>> {
    // The pipe closed: the shell is ending, and its status is the
    // browser's.
    std::optional<int> status;
    while (!(status = b->keeper_->TryWait()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string said =
        b->said_->Lines(std::min(deadline, Clock::now() + kLastWordsWait));
    // Where Chromium has no setuid helper, as on Debian, its sandbox is
    // made of user namespaces: when there are none, its own words do not
    // say so.
    std::string cause;
    if (said.find("No usable sandbox!") != std::string::npos &&
        geteuid() != 0) {
      if (std::optional<std::string> why = NoUserNamespace()) {
        cause = "\nIts sandbox needs a user namespace, and none may be made: " +
                *why;
      }
    }
    return Fail(
        "chromium (" + *program + ") ended before it was ready" +
        (status ? " (exit status " + std::to_string(ExitStatus(*status)) + ")"
                : std::string()) +
        (said.empty() ? std::string() : ", saying:\n" + said) + cause);
  };
  Result<js::Value> version =
      b->devtools_->Call("Browser.getVersion", js::Value(), kReadyLimit);
  if (!version) {
    // A request to a browser that has already gone can fail in the writing,
    // before the reader has seen the pipe close: an answer that failed
    // before the limit is the browser ending, not being slow.
    if (b->devtools_->Closed() ||
        (Clock::now() < deadline &&
         b->devtools_->WaitClosed(std::chrono::seconds(5)))) {
      return ended();
    }
    return Fail("chromium (" + *program +
                ") did not answer over its DevTools pipe within 30 s");
  }
  if (options.devtools_port) {
    // The browser writes its port into the profile once it listens.
    while (true) {
      std::ifstream in(b->profile_ + "/DevToolsActivePort");
      if (in >> b->port_ && b->port_ > 0) break;
      b->port_ = 0;
      if (b->devtools_->Closed()) return ended();
      if (Clock::now() > deadline) {
        return Fail("chromium (" + *program +
                    ") did not open its DevTools port within 30 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  return b;
}

Browser::~Browser() {
  devtools_.reset();
  if (keeper_) {
    keeper_->CloseStdin();  // the shell ends the browser
    keeper_->Wait();
  }
}

}  // namespace kst::chromium
