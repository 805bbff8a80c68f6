#include "hub/machines/relay_glue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "account/key.h"
#include "base/file.h"
#include "js/strings.h"
#include "js/value.h"
#include "task/after.h"
#include "uplink/uplink.h"

namespace kst::hub {

std::string BrowserSeenPath(const Hub& hub) {
  return hub.HomePath("browser-seen");
}

js::Value LinkRequestsPush(Hub& hub) {
  return js::NewObject("type", "link_requests", "requests",
                       hub.relay ? hub.relay->Requests() : js::Array{});
}

void StartRelay(Hub& hub) {
  relay::Callbacks callbacks;
  callbacks.key = [key_file = hub.HomePath("account-key")] {
    // The key as the account package reads it; an expired key still signs
    // in to the relay: the server says when it no longer takes it, and the
    // hub's refresh replaces it meanwhile.
    Result<std::string> text = ReadFile(key_file);
    std::optional<account::Key> key =
        account::AccountKeyOf(text ? js::Trim(*text) : "", account::NowMs());
    return key ? key->key : std::string();
  };
  callbacks.browser = [seen = BrowserSeenPath(hub)] {
    struct stat st;
    return stat(seen.c_str(), &st) == 0;
  };
  callbacks.host = uplink::HostName;
  callbacks.accept = [&hub](relay::ChannelRef ch,
                            const relay::DeviceInfo& peer) {
    // Called by the relay, which runs under the hub lock.
    hub.AssertHeld();
    // Held to the rules of linked machines until it says hello as a peer;
    // named after the host the relay server reported.
    ConnRef c = hub.OnConnection(std::move(ch), "d:" + peer.id);
    c->name = peer.host;
  };
  callbacks.uplink = [run = hub.options().uplink](
                         relay::ChannelRef ch,
                         const relay::DeviceInfo&) -> Status {
    if (!run) return Fail("this hub runs no uplink");
    return run(std::move(ch), uplink::HostName());
  };
  callbacks.changed = [&hub] {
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
  callbacks.after = task::RuntimeAfter(hub.rt);
  callbacks.spawn = [&hub](std::function<void()> fn) {
    if (Status started = hub.SpawnThread(std::move(fn)); !started) {
      hub.Log("hub error", started.error().message());
    }
  };
  hub.relay = std::make_unique<relay::Relay>(std::move(callbacks), hub.home());
  hub.relay->Refresh();
}

}  // namespace kst::hub
