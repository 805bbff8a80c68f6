// Waiting for a hub on its way out (one that answered `shutdown`, or ends
// itself while idle) to have gone, so that the next dial reaches the next
// hub rather than one that will end without a word.
#pragma once

#include <chrono>

#include "hubclient/client.h"

namespace kst::hubclient {

// How long a hub on its way out may take to go: its exit writes what it
// must keep (saves, trust links) and lets a slow clipboard tool finish.
inline constexpr std::chrono::milliseconds kLeaveWait{10000};

// Waits until the hub at the other end of `client` has gone: the
// connection has ended and the hub socket no longer leads to that
// process (it refuses, is gone, or another process answers there). False
// when it has not within `limit`. Where the hub's process cannot be told,
// the connection's end is taken for its going. Blocks; dials the hub
// socket now and then meanwhile.
bool AwaitHubGone(const Client& client,
                  std::chrono::milliseconds limit = kLeaveWait);

}  // namespace kst::hubclient
