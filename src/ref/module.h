// The bridge module ref.js.
#pragma once

namespace kst::ref {

// Registers ref.js: REF_FILE (the ref file's path now), cleanCode,
// storeRef and transparencyLine. Start-up only.
void RegisterModule();

}  // namespace kst::ref
