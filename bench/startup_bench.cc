// What it costs to start kst, measured as whole processes, side by side in
// one run so that every figure sees the same machine. Each round runs every
// command once, in turn; the figures are the medians of the wall times,
// from just before the process is spawned to its exit (or, for the native
// host, to its first answer):
//   - `kst --version`, against a minimal C++ program (startup_min, which
//     links only the C++ standard library) printing a line;
//   - `kst hook --format opencode` given a prompt with three chips, with a
//     live hub that holds the three picks, against /bin/true;
//   - `kst native` from its start to its answer to the browser's first
//     frame, against the same minimal program making one round trip to
//     the same hub.
// The hub is a real `kst hub` in a temporary home; this process stands in
// for the agent (its session) and for the browser (the picks).
//
//   build/bench/startup_bench [--rounds=31] [--kst=<program>]
//
// --kst measures another build of kst (an older one, to compare) against
// the same baselines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

[[noreturn]] void Stop(const std::string& why) {
  std::fprintf(stderr, "startup_bench: %s\n", why.c_str());
  std::exit(1);
}

// The environment of every measured process: this one's, with the home
// and the agent session's process id set.
std::vector<std::string> Environment(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("KESTRINE_HOME=") ||
        entry.starts_with("KESTRINE_SESSION_PID=") ||
        entry.starts_with("KESTRINE_CLIPBOARD_FILE=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("KESTRINE_HOME=" + home);
  env.push_back("KESTRINE_SESSION_PID=" + std::to_string(getpid()));
  // The hub copies picks to this file, not to the desktop's clipboard.
  env.push_back("KESTRINE_CLIPBOARD_FILE=" + home + "/clipboard.txt");
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A started process with its standard input and output as given: a
// descriptor to use, or -1 for /dev/null.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string>& env,
            int in, int out, int err = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto wire = [&](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  wire(in, 0, O_RDONLY);
  wire(out, 1, O_WRONLY);
  wire(err, 2, O_WRONLY);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> vars = Pointers(env);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Stop("can't start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Stop("waitpid failed");
  }
  return status;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Stop("write failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A pipe whose read end holds `input`, closed for writing: a process
// started on it reads `input` and then its end.
int InputPipe(std::string_view input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Stop("pipe failed");
  WriteAll(fds[1], input);
  close(fds[1]);
  return fds[0];
}

// The wall time of one run of `argv`, given `input`; stops the benchmark
// when it does not exit with status 0.
double Run(const std::vector<std::string>& argv, std::vector<std::string>& env,
           std::string_view input = {}) {
  const int in = InputPipe(input);
  const Clock::time_point start = Clock::now();
  const pid_t pid = Spawn(argv, env, in, -1);
  const int status = Reap(pid);
  const double ms = Millis(Clock::now() - start).count();
  close(in);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Stop(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed");
  }
  return ms;
}

// What `argv` writes on its standard output, given `input`.
std::string Output(const std::vector<std::string>& argv,
                   std::vector<std::string>& env, std::string_view input) {
  const int in = InputPipe(input);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) Stop("pipe failed");
  const pid_t pid = Spawn(argv, env, in, out[1]);
  close(out[1]);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  close(in);
  Reap(pid);
  return text;
}

// One native-messaging frame: the body's length in four bytes, least
// significant first, then the body.
std::string Frame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame;
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
  frame += body;
  return frame;
}

// The time from starting `kst native` to the frame that answers the
// browser's first message (a browser's hello); the host is then let go by
// closing its input, and reaped.
double NativeFirstAnswer(const std::string& kst,
                         std::vector<std::string>& env) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    Stop("pipe failed");
  }
  WriteAll(in[1], Frame(R"({"id":1,"op":"hello","role":"browser"})"));
  const Clock::time_point start = Clock::now();
  const pid_t pid = Spawn({kst, "native"}, env, in[0], out[1]);
  close(in[0]);
  close(out[1]);
  std::string got;
  char buffer[65536];
  std::optional<double> ms;
  while (!ms) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Stop("kst native ended before it answered");
    got.append(buffer, static_cast<size_t>(n));
    // Frames in order: the host's hub_up notice, the answer, pushes.
    while (got.size() >= 4) {
      const uint32_t length =
          static_cast<uint8_t>(got[0]) | static_cast<uint8_t>(got[1]) << 8 |
          static_cast<uint8_t>(got[2]) << 16 |
          static_cast<uint32_t>(static_cast<uint8_t>(got[3])) << 24;
      if (got.size() < 4 + size_t{length}) break;
      const std::string body = got.substr(4, length);
      got.erase(0, 4 + size_t{length});
      if (body.find("\"replyTo\":1") != std::string::npos) {
        ms = Millis(Clock::now() - start).count();
        break;
      }
    }
  }
  close(in[1]);
  close(out[0]);
  Reap(pid);
  return *ms;
}

// A line connection to the hub, for setting it up.
class HubLine {
 public:
  explicit HubLine(const std::string& socket_path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(),
                 sizeof address.sun_path - 1);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address) != 0) {
      Stop("can't connect to the hub at " + socket_path);
    }
  }
  ~HubLine() { close(fd_); }
  HubLine(const HubLine&) = delete;
  HubLine& operator=(const HubLine&) = delete;

  void Send(const std::string& line) { WriteAll(fd_, line + "\n"); }

  // The next line that holds `marker`; lines before it are skipped.
  std::string ReadUntil(std::string_view marker) {
    for (;;) {
      size_t feed;
      while ((feed = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        if (line.find(marker) != std::string::npos) return line;
      }
      char chunk[65536];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Stop("the hub closed a connection while setting up");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The text of the JSON string member `name` in `line`; empty when none.
std::string Member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return line.substr(from, line.find('"', from) - from);
}

struct Figures {
  std::vector<double> version, minimal, hook, truth, native, minimal_hub;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 31;
  std::string kst = KST_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (arg.starts_with("--kst=")) {
      kst = arg.substr(6);
    } else {
      Stop("usage: startup_bench [--rounds=N] [--kst=<program>]");
    }
  }
  const std::string minimal = KST_STARTUP_MIN;

  char home_template[] = "/tmp/kstb.XXXXXX";
  if (mkdtemp(home_template) == nullptr) Stop("can't make a home folder");
  const std::string home = home_template;
  const std::string socket_path = home + "/hub.sock";
  std::vector<std::string> env = Environment(home);

  const int log = open((home + "/hub.log").c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t hub = Spawn({kst, "hub"}, env, -1, log, log);
  close(log);
  for (const Clock::time_point give_up =
           Clock::now() + std::chrono::seconds(20);
       !std::filesystem::exists(socket_path);) {
    if (Clock::now() > give_up)
      Stop("the hub did not start (see " + home + "/hub.log)");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // This process is the agent: its session holds three picks, each with
  // its snapshot, so that taking them waits for nothing.
  const std::string pid = std::to_string(getpid());
  HubLine agent(socket_path);
  agent.Send(R"({"id":1,"op":"ensure","pid":)" + pid + "}");
  const std::string session = Member(agent.ReadUntil("\"replyTo\":1"), "id");
  if (session.empty()) Stop("the hub made no session for this process");
  HubLine browser(socket_path);
  browser.Send(R"({"id":1,"op":"hello","role":"browser"})");
  browser.ReadUntil("\"replyTo\":1");
  for (int n = 1; n <= 3; ++n) {
    const std::string id = std::to_string(n + 1);
    browser.Send(R"({"id":)" + id + R"(,"op":"pick","session":")" + session +
                 R"(","tabId":3,"data":{"tag":"button","name":"Save )" +
                 std::to_string(n) + R"(","selector":"#save)" +
                 std::to_string(n) +
                 R"(","url":"http://localhost:3000/","content":"Save"}})");
    browser.ReadUntil("\"replyTo\":" + id);
    const std::string cmd =
        Member(browser.ReadUntil("\"cmd\":\"snapshot\""), "cmdId");
    browser.Send(R"({"replyTo":")" + cmd +
                 R"(","result":{"html":"<button>Save</button>","meta":{}}})");
  }
  const std::string prompt =
      R"({"prompt":"fix [element #1], [element #2] and [element #3]"})";
  const std::vector<std::string> hook = {kst, "hook", "--format", "opencode"};
  if (Output(hook, env, prompt).find("kestrine: attached") ==
      std::string::npos) {
    Stop("kst hook attached no picks (see " + home + "/hub.log)");
  }

  Figures f;
  for (int round = 0; round < rounds; ++round) {
    f.version.push_back(Run({kst, "--version"}, env));
    f.minimal.push_back(Run({minimal}, env));
    f.hook.push_back(Run(hook, env, prompt));
    f.truth.push_back(Run({"/bin/true"}, env));
    f.native.push_back(NativeFirstAnswer(kst, env));
    f.minimal_hub.push_back(Run({minimal, socket_path}, env));
  }

  kill(hub, SIGTERM);
  Reap(hub);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);

  const double version = Median(f.version);
  const double min = Median(f.minimal);
  const double hook_ms = Median(f.hook);
  const double truth = Median(f.truth);
  const double native = Median(f.native);
  const double min_hub = Median(f.minimal_hub);
  std::printf("medians of %d interleaved rounds, wall time in ms\n", rounds);
  std::printf(
      "  kst --version             %7.2f  minimal C++ program %7.2f  ratio "
      "%.2f (target 1.5)\n",
      version, min, version / min);
  std::printf(
      "  kst hook, 3 chips         %7.2f  /bin/true           %7.2f  ratio "
      "%.2f (target 2.5)\n",
      hook_ms, truth, hook_ms / truth);
  std::printf(
      "  kst native, first answer  %7.2f  minimal + hub trip  %7.2f  ratio "
      "%.2f (target 2.0)\n",
      native, min_hub, native / min_hub);
  std::printf("  (minimal C++ program against /bin/true: %.2f)\n", min / truth);
  return 0;
}
