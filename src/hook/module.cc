#include "hook/module.h"

#include "bridge/adapter.h"
#include "bridge/registry.h"
#include "hook/chips.h"

namespace kst::hook {

void RegisterModule() {
  bridge::Register("hook.js", {{"chipIds", bridge::Fn(ChipIDs)}});
}

}  // namespace kst::hook
