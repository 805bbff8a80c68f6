#include "narrate/chips.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kst::narrate {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Chip C(int n, double offset) {
  return {"[element #" + std::to_string(n) + "]", offset};
}

TEST(ChipsTest, PlacesChipsByTime) {
  const std::vector<Word> look_here = {{"look", 0.0, 0.4}, {"here", 0.5, 0.9}};
  const std::vector<Word> bigger = {{"Make", 0.0, 0.2},
                                    {"it", 0.3, 0.4},
                                    {"bigger", 0.5, 0.9},
                                    {".", 1.0, 1.0}};
  struct Case {
    const char* name;
    std::vector<Word> words;
    std::vector<Chip> chips;
    std::string want;
  };
  const Case cases[] = {
      {"between the words", look_here, {C(1, 0.45)}, "look [element #1] here"},
      {"a word starting at the chip's moment comes first",
       look_here,
       {C(1, 0.5)},
       "look here [element #1]"},
      {"before everything", look_here, {C(1, -2)}, "[element #1] look here"},
      {"equal offsets keep their order",
       look_here,
       {C(2, 0.45), C(1, 0.45)},
       "look [element #2] [element #1] here"},
      {"out of time order",
       look_here,
       {C(2, 0.7), C(1, 0.1)},
       "look [element #1] here [element #2]"},
      {"an empty chip is dropped",
       look_here,
       {{"", 0.1}, C(3, 0.45), {"", 2}},
       "look [element #3] here"},
      {"a chip with no time goes last",
       look_here,
       {{"[x]", kNaN}, C(1, 0.1)},
       "look [element #1] here [x]"},
      {"punctuation closes up", bigger, {}, "Make it bigger."},
      {"a chip before the full stop",
       bigger,
       {C(2, 0.95)},
       "Make it bigger [element #2]."},
      {"a chip after the full stop",
       bigger,
       {C(2, 1.0)},
       "Make it bigger. [element #2]"},
      {"words are trimmed, empty ones dropped",
       {{" a ", 0, 1}, {"  ", 1, 2}, {"b", 2, 3}},
       {},
       "a b"},
      {"white space of every kind before a mark",
       {{"hi", 0, 1}, {"\u00a0\t,", 1, 2}, {"there ?", 2, 3}},
       {},
       "hi, there?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceChips(c.words, c.chips), c.want) << c.name;
  }
}

TEST(ChipsTest, TimesWordsFromWordsSegmentsOrText) {
  auto times = [](const std::vector<Word>& words) {
    std::string out;
    for (const Word& w : words) {
      out += w.text + "@" + std::to_string(w.start) + "-" +
             std::to_string(w.end) + " ";
    }
    return out;
  };
  Transcript segments;
  segments.words = {};
  segments.segments = {{"make it blue", 1.0, 2.5}};
  EXPECT_EQ(times(TimedWords(segments)),
            times({{"make", 1.0, 1.5}, {"it", 1.5, 2.0}, {"blue", 2.0, 2.5}}));

  Transcript short_span;
  short_span.segments = {{"make it", 1.0, 1.0}, {"", 3, 4}};
  EXPECT_EQ(times(TimedWords(short_span)),
            times({{"make", 1.0, 1.05}, {"it", 1.05, 1.1}}));

  Transcript no_start;
  no_start.segments = {{"make it blue", kNaN, 2}};
  no_start.text = "make it blue";
  no_start.duration = 3;
  EXPECT_EQ(times(TimedWords(no_start)),
            times({{"make", 0, 1}, {"it", 1, 2}, {"blue", 2, 3}}));

  Transcript spaced;
  spaced.text = " two    words ";
  spaced.duration = 2;
  EXPECT_EQ(times(TimedWords(spaced)), times({{"two", 0, 1}, {"words", 1, 2}}));

  // Words come as they are: not checked, not sorted.
  Transcript given;
  given.words = {{"b", 2, 3}, {"", 1, 0}};
  given.segments = {{"x", 0, 1}};
  EXPECT_EQ(times(TimedWords(given)), times(given.words));

  Transcript nothing;
  nothing.text = "words but no time";
  EXPECT_TRUE(TimedWords(nothing).empty());
}

TEST(ChipsTest, MergeWithoutTimesAppendsChipsInOrder) {
  Transcript t;
  t.text = "make it blue";
  EXPECT_EQ(MergeTranscript({C(2, 5), C(1, 0)}, t),
            "make it blue [element #2] [element #1]");
  t.text = "";
  EXPECT_EQ(MergeTranscript({C(2, 5), {"", 1}, C(1, 0)}, t),
            "[element #2] [element #1]");
  EXPECT_EQ(MergeTranscript({}, t), "");
  // Untimed text is taken as it is, spaces before marks included.
  t.text = " so , this ";
  EXPECT_EQ(MergeTranscript({C(1, 0)}, t), " so , this  [element #1]");

  Transcript timed;
  timed.segments = {{"make it blue", 1.0, 2.5}};
  EXPECT_EQ(MergeTranscript({C(1, 1.6)}, timed), "make it [element #1] blue");
}

}  // namespace
}  // namespace kst::narrate
