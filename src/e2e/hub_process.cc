/*
 * Runs a real hub as a child process and talks to it as a test client. StartHub launches the
 * process with its output appended to the home's log, and the wait methods then poll that log, the
 * socket or the exit status until a limit passes. The free functions below exchange JSON lines
 * over a connection, matching replies to requests by id or playing the browser that answers the
 * hub's commands.
 */
#include "e2e/hub_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "js/json.h"
#include "testkit/background.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

Subprocess StartHub(
    const std::string& home,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
    std::vector<std::string> run_as) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  const std::string log = home + "/hub.log";
  // O_APPEND lets several hubs started in one home share the log, each write landing at its end.
  const int fd =
      open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ProcessOptions options;
  options.argv = std::move(run_as);
  // A prefix in run_as comes first, so {"setpriv", "--x"} runs as: setpriv --x <kst> hub.
  options.argv.push_back(testkit::KstPath());
  options.argv.push_back("hub");
  options.set_env = testkit::OwnHome(home + "/user");
  options.set_env.emplace_back("KESTRINE_HOME", home);
  // Copies go to a file of the home, never to the desktop's clipboard.
  options.set_env.emplace_back("KESTRINE_CLIPBOARD_FILE",
                               home + "/clipboard.txt");
  for (const auto& change : env) options.set_env.push_back(change);
  options.group = ProcessOptions::Group::kNewGroup;
  options.in = Stdio::Null();
  if (fd >= 0) {
    options.out = Stdio::Fd(fd);
    options.err = Stdio::Fd(fd);
  }
  Result<Subprocess> child = Subprocess::Start(options);
  // The child has its own copies by now; this one would otherwise stay open in the test.
  if (fd >= 0) close(fd);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    std::abort();
  }
  return std::move(*child);
}

// The words of a log line: what follows the time stamp and its space.
std::string Words(const std::string& line) {
  // Only the first space splits, so "T hub already running" gives "hub already running".
  const size_t space = line.find(' ');
  return space == std::string::npos ? "" : line.substr(space + 1);
}

}  // namespace

HubProcess::HubProcess(
    std::string home,
    std::vector<std::pair<std::string, std::optional<std::string>>> env,
    std::vector<std::string> run_as)
    : home_(std::move(home)), child_(StartHub(home_, env, std::move(run_as))) {}

HubProcess::~HubProcess() {
  // Once exit_ is set the process has been reaped, and its pid may belong to another.
  if (!exit_) {
    child_.Kill(SIGKILL);
    child_.Wait();
  }
}

std::string HubProcess::Log() const {
  Result<std::string> text = ReadFile(home_ + "/hub.log");
  return text ? *text : "";
}

bool HubProcess::WaitLogLine(const std::string& words,
                             std::chrono::milliseconds limit) const {
  // The whole log is read anew at each try, so a line written earlier also counts.
  return testkit::WaitUntil([&] { return HasLogLine(Log(), words); }, limit);
}

bool HubProcess::Ended() {
  if (exit_) return true;
  if (std::optional<int> status = child_.TryWait()) {
    // The status can be collected once only, so it is kept; SIGKILL (9) becomes 137.
    exit_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  return exit_.has_value();
}

bool HubProcess::WaitListening(std::chrono::milliseconds limit) {
  // A hub that ends stops the wait early, and the second Ended() turns that into false. Each
  // successful try is a real connection, dropped at once.
  return testkit::WaitUntil([&] { return Ended() || Connect() != nullptr; },
                            limit) &&
         !Ended();
}

std::optional<int> HubProcess::WaitExit(std::chrono::milliseconds limit) {
  testkit::WaitUntil([&] { return Ended(); }, limit);
  return exit_;
}

std::unique_ptr<testkit::LineClient> HubProcess::Connect() const {
  return testkit::LineClient::Dial(socket());
}

bool HasLogLine(const std::string& text, const std::string& words) {
  return CountLogLines(text, words) > 0;
}

int CountLogLines(const std::string& text, const std::string& words) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // Whole words are compared, so "pid 12" does not match a line ending in "pid 123".
    if (Words(line) == words) ++n;
  }
  return n;
}

js::Value Ask(testkit::LineClient& c, const std::string& request) {
  const js::Value id = js::Get(*js::Parse(request), "id");
  c.Send(request);
  const js::Value reply = c.ReadUntil("replyTo", id);
  return js::Get(reply, "error").IsUndefined() ? js::Get(reply, "result")
                                               : reply;
}

js::Value AskReply(testkit::LineClient& c, const std::string& request) {
  c.Send(request);
  while (true) {
    js::Value line = c.ReadValue();
    // No id is compared, so no earlier request on this connection may still await its reply.
    if (!line.IsObject() || !js::Get(line, "type").IsString()) return line;
  }
}

js::Value Answer(testkit::LineClient& browser, const std::string& cmd,
                 const std::string& result) {
  // The command may come from a kst run that has yet to start.
  const js::Value got =
      browser.ReadUntil("type", "cmd", std::chrono::seconds(60));
  EXPECT_EQ(js::Get(got, "cmd"), js::Value(cmd)) << js::Stringify(got);
  // The result is pasted in unquoted and must be valid JSON. A wrong command is still answered,
  // since EXPECT_EQ does not stop the test.
  browser.Send(R"({"replyTo":")" + js::Str(js::Get(got, "cmdId")) +
               R"(","result":)" + result + "}");
  return got;
}

js::Value AskAnswering(testkit::LineClient& browser, const std::string& request,
                       const std::string& cmd, const std::string& result) {
  const js::Value id = js::Get(*js::Parse(request), "id");
  browser.Send(request);
  js::Value reply;
  bool answered = false;
  // An undefined reply means none has come yet; the loop needs both the reply and an answered
  // command, in either order.
  while (reply.IsUndefined() || !answered) {
    const js::Value line = browser.ReadValue();
    if (line.IsUndefined()) {
      ADD_FAILURE() << "no reply to " << request << " or no " << cmd;
      return line;
    }
    if (js::Get(line, "type") == js::Value("cmd")) {
      EXPECT_EQ(js::Get(line, "cmd"), js::Value(cmd)) << js::Stringify(line);
      browser.Send(R"({"replyTo":")" + js::Str(js::Get(line, "cmdId")) +
                   R"(","result":)" + result + "}");
      answered = true;
    } else if (js::Get(line, "replyTo") == id) {
      reply = line;
    }
  }
  return reply;
}

Subprocess FakeAgent(const std::string& dir, int seconds) {
  const std::string path = dir + "/claude";
  // exec keeps the pid, so p stands for the sleep itself; until it happens, ps still shows bash.
  Subprocess p = testkit::StartBash(
      "exec -a '" + path + "' sleep " + std::to_string(seconds), dir);
  const bool ready = testkit::WaitUntil([&] {
    RunOptions ps;
    ps.argv = {"ps", "-o", "args=", "-p", std::to_string(p.pid())};
    Result<ProcessResult> r = RunProcess(ps);
    return r && r->out.starts_with(path);
  });
  if (!ready) std::abort();
  return p;
}

}  // namespace kst::e2e
