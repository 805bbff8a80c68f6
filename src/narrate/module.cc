#include "narrate/module.h"

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/base64.h"
#include "bridge/adapter.h"
#include "bridge/registry.h"
#include "narrate/chips.h"
#include "narrate/transcribe.h"
#include "task/after.h"

namespace kst::narrate {
namespace {

struct TranscribeOptions {
  std::string account_key;
  bool practice = false;

  static auto Fields() {
    return std::tuple{
        bridge::Field("AccountKey", &TranscribeOptions::account_key),
        bridge::Field("Practice", &TranscribeOptions::practice)};
  }
};

Status NeedTranscript(const std::optional<Transcript>& t) {
  if (t) return {};
  return Fail(
      "a transcript is needed (an object with text, words, "
      "segments and duration)");
}

Result<std::vector<Word>> TimedWordsExport(std::optional<Transcript> t) {
  if (Status ok = NeedTranscript(t); !ok) return Fail(ok.error());
  return TimedWords(*t);
}

Result<std::string> MergeExport(std::vector<Chip> chips,
                                std::optional<Transcript> t) {
  if (Status ok = NeedTranscript(t); !ok) return Fail(ok.error());
  return MergeTranscript(chips, *t);
}

// Words as {text, start, end}. A service may leave a word's end out (NaN
// here), which JSON cannot carry and the bridge would refuse as a reply,
// failing a transcription that worked: such an end is written as null.
js::Array WordList(const std::vector<Word>& words) {
  js::Array list;
  list.reserve(words.size());
  for (const Word& w : words) {
    list.push_back(js::NewObject(
        "text", w.text, "start", w.start, "end",
        std::isnan(w.end) ? js::Value(js::null) : js::Value(w.end)));
  }
  return list;
}

Result<js::Value> TranscribeExport(std::string audio, std::string mime,
                                   std::optional<TranscribeOptions> options) {
  const TranscribeOptions o = options.value_or(TranscribeOptions{});
  Result<Transcript> t =
      Transcribe(DecodeBase64Prefix(audio), mime, o.account_key, nullptr,
                 o.practice, task::ThreadAfter());
  if (!t) return Fail(std::move(t).error());
  // Members in ascending order of name, as callers of this export read
  // them.
  return js::NewObject("segments", WordList(t->segments), "source", t->source,
                       "text", t->text, "words", WordList(t->words));
}

}  // namespace

void RegisterModule() {
  bridge::Register(
      "narrate.js",
      {
          {"timedWords", bridge::Fn(TimedWordsExport)},
          {"mergeTranscript", bridge::Fn(MergeExport)},
          {"transcribe", bridge::Async(bridge::Fn(TranscribeExport))},
      });
}

}  // namespace kst::narrate
