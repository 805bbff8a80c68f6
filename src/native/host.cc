#include "native/host.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/limits.h"
#include "hubclient/connect.h"
#include "hubclient/stream.h"
#include "js/json.h"
#include "native/frame.h"
#include "native/hub_link.h"
#include "task/after.h"
#include "task/mutex.h"

namespace kst::native {
namespace {

task::Mutex output_mu;  // one frame at a time on standard output

// The hub takes every message the extension may send as one line.
static_assert(kMaxFrame <= kMaxLine);

// Makes `body` fit on one line of the hub's socket. A line feed can stand
// in a JSON text only between tokens, so a message that holds one is
// written again compactly; a body that holds one and is no JSON text could
// only reach the hub as broken lines: false, and it is not sent. Bodies
// without a line feed, nearly all, stay as they came, unparsed.
bool OneLine(std::string& body) {
  if (body.find('\n') == std::string::npos) return true;
  Result<js::Value> message = js::Parse(body);
  if (!message) return false;
  body = js::Stringify(*message);
  body.reserve(body.size() + 1);
  return true;
}

}  // namespace

void ToChrome(std::string_view body) {
  if (body.size() > UINT32_MAX) return;
  const std::string frame = Frame(body);
  task::MutexLock lock(&output_mu);
  std::string_view rest = frame;
  while (!rest.empty()) {
    const ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Run() {
  // The extension closing its end is the end of input, never a signal.
  signal(SIGPIPE, SIG_IGN);
  // Lives until the process ends: an attempt may still be using it then.
  auto* link = new HubLink({
      .connect = [] { return hubclient::Connect(/*spawn=*/true); },
      .after = task::ThreadAfter(),
      .to_browser = ToChrome,
  });
  std::thread([link] { link->Attempt(); }).detach();

  hubclient::FdReader input(STDIN_FILENO);
  FrameReader frames(input);
  for (;;) {
    std::expected<std::string, FrameEnd> body = frames.Next();
    // Every way the input can stop, a corrupt header included, ends the
    // host; queued lines and replies on their way are dropped.
    if (!body) break;
    if (!OneLine(*body)) continue;
    body->push_back('\n');
    link->FromExtension(std::move(*body));
  }
  link->EndInput();
  // At once: the worker may be deep in a connection attempt.
  _exit(0);
}

}  // namespace kst::native
