#include "hub/relay_glue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "js/value.h"
#include "paths/paths.h"

namespace kst::hub {
namespace {

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::string BrowserSeenPath() {
  return paths::Join({paths::Home(), "browser-seen"});
}

js::Value LinkRequestsPush(Hub& hub) {
  return js::NewObject("type", "link_requests", "requests",
                       hub.relay ? hub.relay->Requests() : js::Array{});
}

void StartRelay(Hub& hub) {
  relay::Callbacks callbacks;
  callbacks.key = [] {
    Result<std::string> key = ReadFile(paths::KeyFile());
    return key ? js::Trim(*key) : std::string();
  };
  callbacks.browser = [] {
    struct stat st;
    return stat(BrowserSeenPath().c_str(), &st) == 0;
  };
  callbacks.host = HostName;
  callbacks.changed = [&hub] {
    // Called by the relay, which runs under the hub lock.
    hub.AssertHeld();
    const js::Value push = LinkRequestsPush(hub);
    for (const ConnRef& c : hub.conns) {
      if (c->role == "browser" && !c->uplink) hub.Send(*c, push);
    }
  };
  callbacks.log = [&hub](std::string_view words) { hub.Log(words); };
  callbacks.run = [&hub](std::function<void()> fn) {
    hub.rt.Run([fn = std::move(fn)] { fn(); });
  };
  hub.relay = std::make_unique<relay::Relay>(std::move(callbacks));
  hub.relay->Refresh();
}

}  // namespace kst::hub
