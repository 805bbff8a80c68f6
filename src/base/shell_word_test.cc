#include "base/shell_word.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kst {
namespace {

TEST(ShellWordTest, QuotesOnlyWhatTheShellWouldReadOtherwise) {
  struct Case {
    std::string in, quoted, word;
    bool plain;
  };
  const Case cases[] = {
      {"/a/kst", "'/a/kst'", "/a/kst", true},
      {"/it's/kst", "'/it'\\''s/kst'", "'/it'\\''s/kst'", false},
      {"/a b/$x", "'/a b/$x'", "'/a b/$x'", false},
      {"/a/~b:c@d%e+f-g_h.i,j", "'/a/~b:c@d%e+f-g_h.i,j'",
       "/a/~b:c@d%e+f-g_h.i,j", true},
      // A leading "~" would expand: plain for a caller that means it to,
      // quoted as a word that must read back as it is.
      {"~/.kestrine/kst", "'~/.kestrine/kst'", "'~/.kestrine/kst'", true},
      {"", "''", "''", false},
      {"a\nb", "'a\nb'", "'a\nb'", false},
      {"é", "'é'", "'é'", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShellQuote(c.in), c.quoted) << c.in;
    EXPECT_EQ(ShellWord(c.in), c.word) << c.in;
    EXPECT_EQ(IsPlainShellWord(c.in), c.plain) << c.in;
  }
}

}  // namespace
}  // namespace kst
