/*
 * Makes the identity load lazy: registering touches no file, and each `device()` call loads it
 * anew.
 */
#include "relay/module.h"

#include "bridge/registry.h"
#include "paths/paths.h"
#include "relay/device.h"

namespace kst::relay {

void RegisterModule() {
  bridge::Register(
      "relay.js",
      {{"device", bridge::Raw([](bridge::Args) -> Result<js::Value> {
          Result<Device> me = LoadDevice(paths::Home());
          if (!me) return std::unexpected(std::move(me.error()));
          // Only these two fields reach scripts; Device also derives channel keys.
          return js::Value(js::NewObject("id", me->id, "pub", me->pub));
        })}});
}

}  // namespace kst::relay
