// Black-box test fixture: the real `kst hub` in a temporary home, and raw
// line connections to its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "js/value.h"
#include "testkit/line_client.h"

namespace kst::e2e {

// A one-pixel PNG in standard base64, as the extension sends screenshots.
inline constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGA"
    "WjR9awAAAABJRU5ErkJggg==";

// One `kst hub` process. Its standard output and error are appended to
// <home>/hub.log, as when a client starts it. Not copyable.
class HubProcess {
 public:
  // Starts `kst hub` with KESTRINE_HOME set to `home` (made when missing),
  // HOME to <home>/user with the XDG folders unset (testkit::OwnHome),
  // KESTRINE_CLIPBOARD_FILE to <home>/clipboard.txt, and the further
  // environment changes in `env`. `run_as`, when given, is the program and
  // its words that run kst and its words (setpriv, to run the hub as
  // another user). Stops the test program when the program cannot be
  // started.
  explicit HubProcess(
      std::string home,
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
      std::vector<std::string> run_as = {});
  // Kills the process (its group) if it still runs, and reaps it.
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  const std::string& home() const { return home_; }
  std::string socket() const { return home_ + "/hub.sock"; }
  // The whole hub log of the home (all hubs that wrote there).
  std::string Log() const;
  // Whether the hub log comes to hold a line whose words after the time
  // stamp are exactly `words`, within `limit`. The hub writes its log apart
  // from its answers: a line may land a moment after an answer sent after
  // it was logged.
  bool WaitLogLine(const std::string& words,
                   std::chrono::milliseconds limit = testkit::kPatience) const;

  // Whether the socket accepts a connection within `limit` while this
  // process runs. The limit is generous: a sanitizer-built hub on a loaded
  // machine has taken over 10 s to start.
  bool WaitListening(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The exit code once the process has ended within `limit` (128 plus the
  // signal when a signal ended it); none while it runs.
  std::optional<int> WaitExit(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Signal(int signal) { child_.Kill(signal); }

  // A new connection to the socket; null when nobody listens.
  std::unique_ptr<testkit::LineClient> Connect() const;

 private:
  // Reaps the process if it has ended; whether it has.
  bool Ended();

  std::string home_;
  Subprocess child_;
  std::optional<int> exit_;
};

// Sends `request` and returns the `result` of the reply to it, or the
// whole reply when it is an error; pushes that come first are skipped.
js::Value Ask(testkit::LineClient& c, const std::string& request);

// Sends `request` and returns the first line after it that is not a push
// (an object with a text `type`), whole: the reply, or undefined when
// none comes in time or it does not parse.
js::Value AskReply(testkit::LineClient& c, const std::string& request);

// The fake browser `browser` answers the hub's next command with `result`
// (JSON text); the command it got. A test failure when that command is
// not `cmd`.
js::Value Answer(testkit::LineClient& browser, const std::string& cmd,
                 const std::string& result);

// The fake browser `browser` sends `request` and answers the command `cmd`
// that comes of it with `result` (JSON text), whichever of that command
// and the reply comes first (a pick copied to the clipboard is answered
// only once its Markdown file is written, after its snapshot is asked
// for); the reply, whole.
js::Value AskAnswering(testkit::LineClient& browser, const std::string& request,
                       const std::string& cmd, const std::string& result);

// A process the hub takes for `claude` working in `dir`: it runs as
// <dir>/claude (a sleep of `seconds`). Waits until it has become so; stops
// the test program when it does not.
Subprocess FakeAgent(const std::string& dir, int seconds = 60);

// Whether `text` holds a log line whose words after the time stamp are
// exactly `words`.
bool HasLogLine(const std::string& text, const std::string& words);
// How many such lines it holds.
int CountLogLines(const std::string& text, const std::string& words);

}  // namespace kst::e2e
