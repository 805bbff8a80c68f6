// The bridge module narrate.js: chip placement and transcription for a
// program that drives `kst __bridge`.
//
//   timedWords(transcript)             -> [{text, start, end}]
//   mergeTranscript(chips, transcript) -> the narration text
//   transcribe(audioBase64, mime, {AccountKey, Practice} | null)
//     -> {segments, source, text, words}   (asynchronous)
#pragma once

namespace kst::narrate {

// Registers narrate.js. Start-up only.
void RegisterModule();

}  // namespace kst::narrate
