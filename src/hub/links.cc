#include "hub/links.h"

namespace kst::hub {

// This build carries no sessions or commands of linked machines yet, so a
// link leaves nothing behind and has no tabs to be told of.
void PeerGone(Hub& hub, const ConnRef& c) { hub.Log("link down", c->host); }

void SyncPeerTabs(Hub&) {}

}  // namespace kst::hub
