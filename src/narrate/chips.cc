#include "narrate/chips.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "js/strings.h"
#include "js/utf8.h"

namespace kst::narrate {
namespace {

bool IsSpaceAt(std::string_view s, size_t i, size_t& size) {
  const js::Rune r = js::DecodeRune(s, i);
  size = r.size;
  return r.valid && js::IsSpace(r.code);
}

bool TightPunctuation(char c) {
  return c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':';
}

// `s` without the runs of white space that stand right before a
// punctuation mark that belongs to the word in front of it.
std::string TightenPunctuation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t size = 0;
  for (size_t i = 0; i < s.size();) {
    if (!IsSpaceAt(s, i, size)) {
      out.append(s.substr(i, size));
      i += size;
      continue;
    }
    size_t end = i;
    while (end < s.size() && IsSpaceAt(s, end, size)) end += size;
    if (end == s.size() || !TightPunctuation(s[end])) {
      out.append(s.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

std::string Join(std::span<const std::string> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

// Offset order for the stable sort. A chip without a time (NaN) can never
// go before a word, so it sorts after every timed one, which also keeps
// the ordering strict.
bool Earlier(const Chip* a, const Chip* b) {
  if (std::isnan(a->offset)) return false;
  if (std::isnan(b->offset)) return true;
  return a->offset < b->offset;
}

}  // namespace

std::vector<Word> Spread(std::string_view text, double from, double to) {
  std::vector<std::string> pieces;
  const std::string squashed = js::Squash(text);
  for (size_t i = 0; i < squashed.size();) {
    size_t space = squashed.find(' ', i);
    if (space == std::string::npos) space = squashed.size();
    pieces.push_back(squashed.substr(i, space - i));
    i = space + 1;
  }
  std::vector<Word> words;
  if (pieces.empty()) return words;
  const double n = static_cast<double>(pieces.size());
  const double step = (to - from) / n;
  for (size_t j = 0; j < pieces.size(); ++j) {
    const double k = static_cast<double>(j);
    words.push_back(
        {std::move(pieces[j]), from + k * step, from + (k + 1) * step});
  }
  return words;
}

std::vector<Word> TimedWords(const Transcript& transcript) {
  if (!transcript.words.empty()) return transcript.words;
  std::vector<Word> words;
  for (const Word& segment : transcript.segments) {
    if (segment.text.empty() || !std::isfinite(segment.start)) continue;
    const double end = std::isfinite(segment.end) && segment.end > segment.start
                           ? segment.end
                           : segment.start + 0.1;
    for (Word& w : Spread(segment.text, segment.start, end)) {
      words.push_back(std::move(w));
    }
  }
  if (!words.empty()) return words;
  if (!js::Trim(transcript.text).empty() && transcript.duration > 0) {
    return Spread(transcript.text, 0, transcript.duration);
  }
  return {};
}

std::string PlaceChips(const std::vector<Word>& words,
                       const std::vector<Chip>& chips) {
  std::vector<const Chip*> sorted;
  sorted.reserve(chips.size());
  for (const Chip& c : chips) sorted.push_back(&c);
  std::ranges::stable_sort(sorted, Earlier);
  std::vector<std::string> out;
  out.reserve(words.size() + chips.size());
  size_t next = 0;
  for (const Word& w : words) {
    for (; next < sorted.size() && w.start > sorted[next]->offset; ++next) {
      if (!sorted[next]->chip.empty()) out.push_back(sorted[next]->chip);
    }
    std::string text = js::Trim(w.text);
    if (!text.empty()) out.push_back(std::move(text));
  }
  for (; next < sorted.size(); ++next) {
    if (!sorted[next]->chip.empty()) out.push_back(sorted[next]->chip);
  }
  return TightenPunctuation(Join(out));
}

std::string MergeTranscript(const std::vector<Chip>& chips,
                            const Transcript& transcript) {
  const std::vector<Word> words = TimedWords(transcript);
  if (!words.empty()) return PlaceChips(words, chips);
  std::vector<std::string> out;
  if (!transcript.text.empty()) out.push_back(transcript.text);
  for (const Chip& c : chips) {
    if (!c.chip.empty()) out.push_back(c.chip);
  }
  return Join(out);
}

}  // namespace kst::narrate
