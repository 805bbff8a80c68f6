// The machine's Chromium, headless, started by this process and driven
// over its DevTools pipe (`--remote-debugging-pipe`: its descriptors 3
// and 4), so that nothing else on the machine can reach it: it listens on
// no port. Unless a test asks for this machine's loopback, it reaches no
// network at all: it runs in a network namespace of its own (made by
// util-linux's `unshare`, in a user namespace, so no privilege is needed;
// in a chroot, root's directly, the browser then stripped of root's
// privileges) whose only interface is a loopback that is down. That holds
// whatever a page does, WebRTC's own UDP included; the DevTools pipe is no
// network and works as before. Where the system gives no such namespace
// the browser does not start, with an error that names the cause
// (chromium/user_namespaces.h). Besides, every name fails to resolve and
// every other address goes to a refusing proxy.
// Chromium's sandbox stays on, except for root, which Chromium refuses to
// sandbox. Its HOME is a folder in its profile and the XDG folders are
// unset, so it writes nothing into the user's own home.
//
// The browser is started through a small shell that holds the read end of
// a pipe whose write end only this process holds: when this process ends,
// however it ends (SIGKILL included), the shell sees the pipe close, kills
// the browser's process group and removes the profile it made. No browser
// outlives its owner. What the browser writes to its standard error is
// read all along, and its last lines say why it ended when it ends before
// it is ready.
//
// Where the program comes from: KESTRINE_CHROMIUM (a path, or a name
// looked up on the PATH) when set, else "chromium", else
// "chromium-browser" on the PATH.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"
#include "chromium/last_words.h"
#include "devtools/client.h"

namespace kst::chromium {

// The browser's program, or why there is none ("chromium not found: ...").
Result<std::string> Program();

// What the browser's pages may reach.
enum class Network {
  // Nothing: a network namespace of its own with nothing in it. The app's
  // pages need no network.
  kNone,
  // This machine's loopback, for tests whose pages load from local
  // servers or that attach to a DevTools port. Names still fail to resolve
  // and other addresses go to a refusing proxy, but only what goes through
  // the proxy is held to it: WebRTC sends UDP wherever a page says.
  kLoopback,
};

struct Options {
  Network network = Network::kNone;
  // The first page.
  std::string url = "about:blank";
  // Further command-line flags, after ours.
  std::vector<std::string> args;
  // Changes to the inherited environment, after the browser's own home
  // (which a HOME or XDG folder here overrides): a value sets the name,
  // none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The profile folder; empty: a fresh one under TMPDIR (0700) that goes
  // with the browser.
  std::string user_data_dir;
  // A DevTools port on 127.0.0.1 as well, which any local process can
  // reach: only for tests where a page stands in for an app that has a
  // debug port. The app never opens one. REQUIRES: Network::kLoopback.
  bool devtools_port = false;
  // The DevTools client's events and end notice (devtools/client.h).
  devtools::Client::Events events;
  std::function<void()> ended;
};

// Whether a browser on Network::kNone can have its network of its own
// here; when not, the error Browser::Start gives for it. Tries unshare.
Status CanHaveOwnNetwork();

// The browser's flags for `options` with the profile `profile`; `root`
// when this process runs as root.
std::vector<std::string> Flags(const Options& options,
                               const std::string& profile, bool root);

class Browser {
 public:
  // Starts the browser and waits until it answers over its pipe (and, when
  // asked, has opened its port). Blocks; fails with a plain message within
  // 30 s: the program is missing, there is no network namespace to be had
  // ("cannot run the browser in a network of its own: <why>; ..."), it
  // "ended before it was ready (exit status N)", followed by ", saying:",
  // a line feed and its last lines of standard error (LastLines) when it
  // said anything (and, when that is Chromium's "No usable sandbox!" where
  // no user namespace may be made, a line that says why), or it "did not
  // answer over its DevTools pipe within 30 s".
  static Result<std::unique_ptr<Browser>> Start(Options options);

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  // Closes the pipe and waits until the shell has ended the browser and
  // removed the profile it made. REQUIRES: not from a DevTools callback.
  ~Browser();

  // The connection to the browser; its pages are sessions of it.
  devtools::Client& devtools() { return *devtools_; }
  // The profile folder.
  const std::string& profile() const { return profile_; }
  // The DevTools port, with Options::devtools_port; else 0.
  int port() const { return port_; }

 private:
  Browser() = default;

  std::string profile_;
  int port_ = 0;
  std::optional<Subprocess> keeper_;  // its stdin is the browser's lifeline
  std::unique_ptr<LastWords> said_;   // the browser's standard error
  std::unique_ptr<devtools::Client> devtools_;
};

}  // namespace kst::chromium
