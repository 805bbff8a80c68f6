/*
 * Runs the watch command as a child process that writes to one end of a socket pair, while the
 * test reads the other end line by line.
 */
#include "e2e/watch_process.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::e2e {

using namespace std::chrono_literals;

js::Value Watch::Next() {
  std::optional<std::string> line = out->ReadLine(60s);
  if (!line) return js::Value();
  // Kept before parsing, so a line that is not valid JSON can still be inspected when the caller
  // gets undefined.
  lines.push_back(*line);
  return js::Parse(*line).value_or(js::Value());
}

std::optional<int> Watch::WaitExit(std::chrono::milliseconds limit) {
  std::optional<int> status;
  testkit::WaitUntil([&] { return (status = process.TryWait()).has_value(); },
                     limit);
  // A process ended by a signal gives nullopt, just as a timeout does.
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

Watch StartWatch(const std::string& home, const std::string& pid) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  ProcessOptions options;
  options.argv = {testkit::KstPath(), "watch", "--json"};
  options.set_env = testkit::OwnHome(home + "/user");
  options.set_env.emplace_back("KESTRINE_HOME", home);
  options.set_env.emplace_back("KESTRINE_SESSION_PID", pid);
  options.group = ProcessOptions::Group::kNewGroup;
  options.in = Stdio::Null();
  options.out = Stdio::Fd(sv[1]);
  Result<Subprocess> started = Subprocess::Start(options);
  // The child's end must be closed here, or the reader would not see end of file once the child
  // exits.
  close(sv[1]);
  if (!started) std::abort();
  return {*std::move(started), testkit::LineClient::FromFd(sv[0]), {}};
}

}  // namespace kst::e2e
