#include "mac/platform/probes.h"

#include "mac/platform/headless/driver.h"

namespace kst::mac::platform {

void AddProbe(const std::string& type, Probe probe) {
  headless::Driver::Shared().On(type, [type, probe](const js::Object& event) {
    js::Object effect = js::NewObject("effect", type);
    const js::Object answer = probe(event);
    for (const auto& [key, value] : answer.Entries()) {
      if (key != "effect") effect.Set(key, value);
    }
    headless::Driver::Shared().Emit(effect);
  });
}

}  // namespace kst::mac::platform
