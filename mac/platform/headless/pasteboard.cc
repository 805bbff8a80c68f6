// The headless pasteboard holds nothing anyone else could paste: what the
// app puts on it is shown as the effect {"effect": "pasteboard", "text"}.
#include "mac/platform/pasteboard.h"

#include "js/value.h"
#include "mac/platform/headless/driver.h"

namespace kst::mac::platform {

void SetPasteboardText(const std::string& text) {
  headless::Driver::Shared().Emit(
      js::NewObject("effect", "pasteboard", "text", text));
}

}  // namespace kst::mac::platform
