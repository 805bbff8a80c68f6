/*
 * A hosted link without an expiry stays live; one expiring exactly at Now() has ended.
 */
#include "hub/hosted.h"

namespace kst::hub {

bool LinkLive(const js::Object& hosted) {
  const js::Value& expires = hosted.Get("expiresAt");
  return !js::Truthy(expires) || js::Number(expires) > Now();
}

bool HostPick(Hub&, Pick& pick) {
  return pick.hosted && LinkLive(pick.hosted);
}

}  // namespace kst::hub
