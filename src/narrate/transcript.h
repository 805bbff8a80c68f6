// What a transcription gives: the spoken text and, where the service has
// them, words and segments with their times. The rules for reading a
// service's answer into it live here too, so that every service and the
// hub's own retry read timed lists the same way.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "js/value.h"

namespace kst::narrate {

// One timed word, or one timed stretch of several words. Times are seconds
// from the start of the recording.
struct Word {
  std::string text;  // trimmed and never empty when read from a service
  double start = 0;
  double end = 0;  // NaN when the service gave none

  static auto Fields() {
    return std::tuple{bridge::Field("text", &Word::text),
                      bridge::Field("start", &Word::start),
                      bridge::Field("end", &Word::end)};
  }
};

struct Transcript {
  // The accounts server's id for the transcription, exactly as sent;
  // undefined for the own-key service. Tidying on the server needs it.
  js::Value id;
  std::string text;            // the whole text as the service gave it
  std::vector<Word> words;     // in the service's order; may be empty
  std::vector<Word> segments;  // timed stretches; may be empty
  double duration = 0;         // seconds; 0 when unknown
  js::Value provider;          // the server's engine name; undefined else
  bool practice = false;       // the server treated it as a practice run
  // "own" (the user's xAI key), "kestrine" (the accounts server), or the
  // name a device gives for text it made itself.
  std::string source;

  static auto Fields() {
    return std::tuple{bridge::Field("id", &Transcript::id),
                      bridge::Field("text", &Transcript::text),
                      bridge::Field("words", &Transcript::words),
                      bridge::Field("segments", &Transcript::segments),
                      bridge::Field("duration", &Transcript::duration),
                      bridge::Field("provider", &Transcript::provider),
                      bridge::Field("practice", &Transcript::practice),
                      bridge::Field("source", &Transcript::source)};
  }
};

// A service's list of timed entries read into words: entries whose text
// (member `text`, else `word`; trimmed) is not empty and whose `start` is
// a finite number, in order; `end` taken as it comes (NaN when absent).
// Anything but an array gives an empty list.
std::vector<Word> CleanTimed(const js::Value& list);

// The text of a truthy value (JavaScript's String()), else the empty text.
std::string TextOf(const js::Value& v);

// The body's `duration` as a number, 0 when that is NaN.
double DurationOf(const js::Value& body);

}  // namespace kst::narrate
