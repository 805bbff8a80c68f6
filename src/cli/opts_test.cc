/*
 * Checks the sorting of words through a table of inputs, and the lookups through one list that
 * repeats a flag with a value, an empty word and nothing after it.
 */
#include "cli/opts.h"

#include <gtest/gtest.h>

namespace kst::cli {
namespace {

using Words = std::vector<std::string>;

TEST(OptsTest, SortsWordsIntoFlagsAndPositionals) {
  struct Case {
    Words words;
    std::set<std::string, std::less<>> flags;
    Words args;
  };
  const Case cases[] = {
      {{"--json", "7"}, {"--json"}, {"7"}},
      {{"-x", "7"}, {}, {"-x", "7"}},
      // A flag never becomes part of a positional text.
      {{"fix", "the", "--verbose", "handling"},
       {"--verbose"},
       {"fix", "the", "handling"}},
      {{"--", "-", "", "-h"}, {"--"}, {"-", "", "-h"}},
      {{"--server", "X"}, {"--server"}, {"X"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    Opts o = ParseOpts(c.words);
    EXPECT_EQ(o.flags, c.flags);
    EXPECT_EQ(o.args, c.args);
    // `rest` must equal the input, which shows that sorting neither drops nor reorders words.
    EXPECT_EQ(o.rest, c.words);
  }
}

TEST(OptsTest, Accessors) {
  Opts o = ParseOpts(Words{"a", "--server", "X", "--server", "", "--server",
                           "Y", "b", "--server"});
  EXPECT_EQ(o.Arg(0), "a");
  EXPECT_EQ(o.Arg(1), "X");
  EXPECT_EQ(o.Arg(9), "");
  EXPECT_EQ(o.Values("--server"), (Words{"X", "Y"}));
  EXPECT_EQ(o.Value("--server"), "X");
  EXPECT_EQ(o.Value("--tab"), std::nullopt);
  // The word after the name is taken whatever its form, so even a flag counts as a value.
  EXPECT_EQ(o.Values("a"), (Words{"--server"}));
  EXPECT_TRUE(o.Has("--server"));
  EXPECT_FALSE(o.Has("--json"));
  // An empty word after the name does not count.
  EXPECT_EQ(ParseOpts(Words{"--format", ""}).Value("--format"), std::nullopt);
}

}  // namespace
}  // namespace kst::cli
