/*
 * Turns loosely typed JavaScript values from a service's answer into plain words, text and
 * seconds, dropping timed entries that lack text or a finite start.
 */
#include "narrate/transcript.h"

#include <cmath>

#include "js/strings.h"

namespace kst::narrate {

std::vector<Word> CleanTimed(const js::Value& list) {
  std::vector<Word> words;
  for (const js::Value& entry : js::Arr(list)) {
    const js::Object o = js::Obj(entry);
    // Falls back only on null or undefined: an empty `text` still hides `word`, and the entry is
    // dropped below.
    const js::Value& text =
        js::Nullish(o.Get("text")) ? o.Get("word") : o.Get("text");
    Word w;
    w.text = js::Nullish(text) ? std::string() : js::Trim(js::Str(text));
    w.start = js::Number(o.Get("start"));
    if (w.text.empty() || !std::isfinite(w.start)) continue;
    w.end = js::Number(o.Get("end"));
    words.push_back(std::move(w));
  }
  return words;
}

std::string TextOf(const js::Value& v) {
  return js::Truthy(v) ? js::Str(v) : std::string();
}

double DurationOf(const js::Value& body) {
  const double d = js::Number(js::Get(body, "duration"));
  return std::isnan(d) ? 0 : d;
}

}  // namespace kst::narrate
