#include "hub/routing.h"

namespace kst::hub {

void TellDesktops(Hub& hub) {
  int64_t count = 0;
  for (const ConnRef& c : hub.conns) {
    if (c->role == "browser" && !c->uplink) ++count;
  }
  const js::Value push = js::NewObject("type", "browsers", "count", count);
  for (const ConnRef& c : hub.conns) {
    if (c->role == "desktop") hub.Send(*c, push);
  }
}

}  // namespace kst::hub
