#include "mac/platform/probes.h"

#include "mac/platform/headless/driver.h"

namespace kst::mac::platform {

void AddProbe(const std::string& type, Probe probe) {
  headless::Driver::Shared().On(type, [type, probe](const js::Object& event) {
    Report(type, probe(event));
  });
}

void Report(const std::string& type, const js::Object& members) {
  js::Object effect = js::NewObject("effect", type);
  for (const auto& [key, value] : members.Entries()) {
    if (key != "effect") effect.Set(key, value);
  }
  headless::Driver::Shared().Emit(effect);
}

}  // namespace kst::mac::platform
