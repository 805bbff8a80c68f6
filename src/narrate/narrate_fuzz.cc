// Fuzz target for what narration reads from outside: a transcription
// service's answer and a WAV recording. Timed entries read from any JSON
// have a trimmed, non-empty text and a finite start; a transcript's JSON
// form reads back to the same transcript; a WAV's length is never
// negative nor NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/decode.h"
#include "js/json.h"
#include "js/value.h"
#include "narrate/transcript.h"
#include "narrate/wav.h"
#include "testkit/fuzz_check.h"

namespace {

namespace narrate = kst::narrate;

using kst::testkit::Check;

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

void CheckTimed(const std::vector<narrate::Word>& words) {
  for (const narrate::Word& w : words) {
    Check(!w.text.empty() && !Space(w.text.front()) && !Space(w.text.back()));
    Check(std::isfinite(w.start));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<double> seconds = narrate::WavSeconds(text)) {
    Check(*seconds >= 0 && !std::isnan(*seconds));
  }

  kst::Result<kst::js::Value> body = kst::js::Parse(text);
  if (!body) return 0;
  // As the transcription reads a service's answer.
  narrate::Transcript t;
  t.text = narrate::TextOf(kst::js::Get(*body, "text"));
  t.words = narrate::CleanTimed(kst::js::Get(*body, "words"));
  t.segments = narrate::CleanTimed(kst::js::Get(*body, "segments"));
  t.duration = narrate::DurationOf(*body);
  CheckTimed(t.words);
  CheckTimed(t.segments);
  Check(!std::isnan(t.duration));

  // A transcript as a recording's record keeps it, read and written back.
  narrate::Transcript stored;
  if (kst::bridge::Decode(*body, stored).empty()) {
    const kst::js::Value written = kst::bridge::Encode(stored);
    narrate::Transcript again;
    Check(kst::bridge::Decode(written, again).empty());
    Check(kst::js::Stringify(kst::bridge::Encode(again)) ==
          kst::js::Stringify(written));
  }
  return 0;
}
