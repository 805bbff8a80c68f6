// Putting the chips of the picks made while talking into the transcribed
// text, each where the user was speaking when they clicked. Pure
// functions: they read their arguments and return new values.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "narrate/transcript.h"

namespace kst::narrate {

struct Chip {
  std::string chip;   // "[element #N]"; an empty one is dropped
  double offset = 0;  // seconds from the start of the recording to the
                      // pick; may be negative

  static auto Fields() {
    return std::tuple{bridge::Field("chip", &Chip::chip),
                      bridge::Field("offset", &Chip::offset)};
  }
};

// The words of `text` (split at runs of white space) with times spread
// evenly from `from` to `to` seconds.
std::vector<Word> Spread(std::string_view text, double from, double to);

// A time for every word of the transcript, from the first source that
// gives any: its words as they are; its segments (those with text and a
// finite start) spread over their spans, a span that does not end after
// its start lasting 0.1 s; its text spread over its duration.
std::vector<Word> TimedWords(const Transcript& transcript);

// The words joined with single spaces, each chip in front of the first
// word that began strictly after the chip's offset (chips sorted by offset,
// stably), the rest at the end; white space before , . ! ? ; : removed.
std::string PlaceChips(const std::vector<Word>& words,
                       const std::vector<Chip>& chips);

// PlaceChips over TimedWords; without any timed word, the text followed by
// the chips in the given order, joined with single spaces.
std::string MergeTranscript(const std::vector<Chip>& chips,
                            const Transcript& transcript);

}  // namespace kst::narrate
