// The bridge module share.js.
#pragma once

namespace kst::share {

// Registers share.js: IMAGE_PLACEHOLDER, stripInline, linkId and
// shareSnapshot. Start-up only.
void RegisterModule();

}  // namespace kst::share
