// For tests: the browser's end of one real `kst native`, driven as a
// browser drives it: frames on the host's standard streams.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "js/value.h"

namespace kst::testkit {

class NativeBrowser {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts `kst native` with KESTRINE_HOME `home`, HOME <home>/user (XDG
  // folders unset) and the further changes in `env`, in a process group of
  // its own. Stops the test program when it cannot be started.
  explicit NativeBrowser(const std::string& home, const Env& env = {});
  // The host a browser starts from a manifest: `program`, the manifest's
  // path, with the extension's origin as its one word, in the desktop
  // session's environment (WithoutKestrine(user_home)), in a process group
  // of its own. Stops the test program when it cannot be started.
  struct Registered {
    std::string program;
    std::string user_home;
  };
  explicit NativeBrowser(const Registered& host);
  NativeBrowser(const NativeBrowser&) = delete;
  NativeBrowser& operator=(const NativeBrowser&) = delete;

  pid_t pid() const { return host_->pid(); }

  // `body` behind its 4-byte little-endian length, as a browser frames it.
  static std::string Frame(std::string_view body);
  // Writes one frame of `body`; a host that has gone is not reported.
  void Send(std::string_view body) { SendRaw(Frame(body)); }
  void SendRaw(std::string_view bytes);
  void CloseInput() { host_->CloseStdin(); }

  // The body of the next frame from the host; nothing when none comes
  // within `limit` or the host's output ends.
  std::optional<std::string> Next(
      std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The next frame whose body is `body`, passing over the frames before
  // it; false when none comes in time.
  bool Until(std::string_view body);
  // The hub's reply to request `id`, passing over pushes and other replies
  // before it; undefined when none comes in time.
  js::Value Reply(double id);

  // The host's wait status once it has ended within `limit`.
  std::optional<int> Exit(
      std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Whether, within `limit`, the host has started its hub worker: it is
  // then past its start and looking for a hub.
  bool WaitLooking(std::chrono::milliseconds limit);
  // Everything the host wrote to standard error, once it has ended.
  std::string Err();

 private:
  void Start(ProcessOptions options);

  std::optional<Subprocess> host_;
  std::string got_;  // output read but not yet taken as frames
};

}  // namespace kst::testkit
