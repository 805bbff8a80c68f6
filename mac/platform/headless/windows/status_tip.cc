// The tip without a menu bar: showing it prints {"effect": "tip", "title",
// "text", "closeAfterMs"}, and its closing {"effect": "tipClosed"}, once
// the time has passed on the main queue's timers, unless a later tip
// replaced it (whose showing closes it without an effect of its own).
#include "mac/platform/status_tip.h"

#include <cstdint>

#include "js/value.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/status_item.h"

namespace kst::mac::platform {
namespace {

uint64_t& Shown() {
  static uint64_t shown = 0;  // main thread only; 0: none on screen
  return shown;
}

uint64_t& Made() {
  static uint64_t made = 0;  // tips shown so far
  return made;
}

}  // namespace

bool ShowStatusTip(const std::string& title, const std::string& text,
                   std::chrono::milliseconds close_after) {
  if (!HasStatusButton()) return false;
  const uint64_t mine = ++Made();
  Shown() = mine;
  headless::Driver::Shared().Emit(
      js::NewObject("effect", "tip", "title", title, "text", text,
                    "closeAfterMs", static_cast<double>(close_after.count())));
  OnMainAfter(close_after, [mine] {
    if (Shown() != mine) return;
    Shown() = 0;
    headless::Driver::Shared().Emit(js::NewObject("effect", "tipClosed"));
  });
  return true;
}

}  // namespace kst::mac::platform
