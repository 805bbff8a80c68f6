#include "hub/share_ops.h"

#include <vector>

#include "hub/saves.h"

namespace kst::hub {

Result<js::Value> OpShareSaved(Hub& hub, const ConnRef& c,
                               const js::Object& m) {
  const js::Value& save = m.Get("save");
  if (!save.IsObject() || !js::Get(save, "viewUrl").IsString()) {
    return Fail("no link to save");
  }
  UpsertSave(hub, CliSave(save.AsObject()), nullptr);
  // A save that came over a link is already on the machine the uplink
  // stands for: sending it back would only echo it there.
  const bool from_peer = c->role == "peer";
  std::vector<ConnRef> browsers;
  for (const ConnRef& b : hub.conns) {
    if (b->role == "browser" && !(from_peer && b->uplink)) browsers.push_back(b);
  }
  const js::Value push = js::NewObject("type", "saved", "save", save);
  for (const ConnRef& b : browsers) hub.Send(*b, push);
  for (const ConnRef& d : hub.conns) {
    if (d->role == "desktop") hub.Send(*d, push);
  }
  return js::Value(js::NewObject("browsers", browsers.size()));
}

}  // namespace kst::hub
