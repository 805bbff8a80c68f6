/*
 * Writes a shell script that stands in for ssh and steers it through files in one temporary
 * folder. Fail(), Succeed() and Resolves() only write or remove files that the script looks at, so
 * a change counts from its next run, and Calls() reads the log it appends to. The two hub methods
 * go to the hub's socket in the remote home instead.
 */
#include "testkit/fake_ssh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "js/value.h"
#include "testkit/line_client.h"

namespace kst::testkit {

FakeSsh::FakeSsh() {
  std::filesystem::create_directories(remote_home());
  std::filesystem::create_directories(remote_bin());
  std::filesystem::create_symlink(KstPath(), remote_home() + "/kst");
  // The order of the steps matters. The arguments are logged before anything can exit, and -G is
  // answered before `fail` is looked at, so Resolves() still works after Fail(). The `for` loop
  // leaves the last argument in `last`: that is the remote command line, and the words before it
  // are ignored.
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$*\" >> " +
      dir_.Sub("calls") +
      "\n"
      "if [ \"$1\" = -G ]; then cat " +
      dir_.Sub("G") +
      "/\"$2\" 2>/dev/null || exit 255; exit 0; fi\n"
      "if [ -f " +
      dir_.Sub("fail") + " ]; then . " + dir_.Sub("fail") +
      "; fi\n"
      "for a; do last=$a; done\n"
      "KESTRINE_HOME=" +
      remote_home() + " PATH=" + remote_bin() +
      ":$PATH exec /bin/sh -c \"$last\"\n";
  chmod(dir_.Write("ssh", script).c_str(), 0755);
}

void FakeSsh::Fail(const std::vector<std::string>& stderr_lines, int code) {
  std::string text;
  for (const std::string& line : stderr_lines) {
    std::string quoted;
    // A single-quoted shell string cannot hold a single quote, so each one closes the string, adds
    // an escaped quote and opens it again.
    for (char c : line) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    text += "echo '" + quoted + "' >&2\n";
  }
  text += "exit " + std::to_string(code) + "\n";
  // Whole or not at all: a run may read it meanwhile.
  (void)WriteFileAtomic(dir_.Sub("fail"), text, 0644);
}

void FakeSsh::Resolves(const std::string& alias, const std::string& config) {
  dir_.Write("G/" + alias, config);
}

void FakeSsh::Succeed() { std::filesystem::remove(dir_.Sub("fail")); }

std::vector<std::string> FakeSsh::Calls() const {
  std::vector<std::string> calls;
  Result<std::string> text = ReadFile(dir_.Sub("calls"));
  // Before the script's first run there is no log, which counts as no calls.
  if (!text) return calls;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

bool FakeSsh::WaitRemoteUplink(std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&] {
        std::unique_ptr<LineClient> hub =
            LineClient::Dial(remote_home() + "/hub.sock");
        if (!hub) return false;
        hub->Send(R"({"id":1,"op":"status"})");
        const js::Value reply = hub->ReadUntil("replyTo", js::Value(1));
        for (const js::Value& b :
             js::Arr(js::Get(reply, "result", "browsers"))) {
          if (js::Get(b, "uplink") == js::Value(true)) return true;
        }
        return false;
      },
      limit);
}

void FakeSsh::StopRemoteHub() const {
  const std::string socket = remote_home() + "/hub.sock";
  // No socket file means no hub to stop, so kst is not run at all.
  if (access(socket.c_str(), F_OK) != 0) return;
  KstOptions options;
  options.home = remote_home();
  options.timeout = std::chrono::seconds(20);
  (void)RunKst({"stop"}, options);
  // Gone before its home is, which it would otherwise make again.
  (void)WaitUntil([&] { return LineClient::Dial(socket) == nullptr; },
                  std::chrono::seconds(20));
}

}  // namespace kst::testkit
