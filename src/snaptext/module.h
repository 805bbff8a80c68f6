// The snapshot texts offered to outside callers of `kst __bridge`.
#pragma once

namespace kst::snaptext {

// Registers the module snaptext.js: TEXT_IMAGE, TEXT_BUDGET, snapshotText,
// compactSnapshot, splitParts and pruneCss, each giving exactly the compact
// document, parts and text form that the hub and the command line make.
// None of the functions fails: arguments of the wrong kind read as
// JavaScript would convert them. Start-up only.
void RegisterModule();

}  // namespace kst::snaptext
