/*
 * Feeds JSON literals to the functions that read a service's answer, and checks which timed
 * entries survive and what odd values turn into.
 */
#include "narrate/transcript.h"

#include <gtest/gtest.h>

#include <cmath>

#include "js/json.h"

namespace kst::narrate {
namespace {

// A literal that does not parse fails the test here and yields a default value, so the caller goes
// on without dereferencing an empty result.
js::Value J(std::string_view text) {
  auto v = js::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : js::Value();
}

TEST(TranscriptTest, CleanTimedKeepsWordsWithTextAndStart) {
  const std::vector<Word> words = CleanTimed(J(R"([
    {"word": " hi ", "start": 0.1, "end": 0.3},
    {"text": "", "word": "shadowed", "start": 1},
    {"text": "no start"},
    {"text": "later", "start": "2"},
    {"text": null, "word": 7, "start": 3, "end": "x"},
    "not an object",
    {"text": "inf", "start": 1e999},
    {"text": " \u3000 ", "start": 4}
  ])"));
  // The first, fourth and fifth entries survive. An empty `text` hides \"shadowed\", 1e999 is not
  // a finite start, and U+3000 counts as white space, so trimming leaves nothing.
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].text, "hi");
  EXPECT_EQ(words[0].start, 0.1);
  EXPECT_EQ(words[0].end, 0.3);
  EXPECT_EQ(words[1].text, "later");
  EXPECT_EQ(words[1].start, 2);
  EXPECT_TRUE(std::isnan(words[1].end));
  EXPECT_EQ(words[2].text, "7");
  EXPECT_TRUE(std::isnan(words[2].end));

  // A key that looks like an index does not make an object an array.
  EXPECT_TRUE(CleanTimed(J(R"({"0": {"text": "a", "start": 0}})")).empty());
  EXPECT_TRUE(CleanTimed(js::Value()).empty());
}

TEST(TranscriptTest, TextAndDurationOfAnyValue) {
  const struct {
    const char* json;
    std::string text;
  } texts[] = {{"null", ""},
               {"false", ""},
               {"0", ""},
               {"\"\"", ""},
               {"12.5", "12.5"},
               {"true", "true"},
               {"{}", "[object Object]"},
               {"\"so\"", "so"}};
  for (const auto& c : texts) EXPECT_EQ(TextOf(J(c.json)), c.text) << c.json;
  EXPECT_EQ(TextOf(js::Value()), "");

  EXPECT_EQ(DurationOf(J(R"({"duration": "a word"})")), 0);
  EXPECT_EQ(DurationOf(J(R"({"duration": 4.2})")), 4.2);
  EXPECT_EQ(DurationOf(J(R"({"duration": "4.2"})")), 4.2);
  EXPECT_EQ(DurationOf(J("{}")), 0);
  EXPECT_EQ(DurationOf(js::Value()), 0);
}

}  // namespace
}  // namespace kst::narrate
