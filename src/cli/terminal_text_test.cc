/*
 * Checks ForTerminal, ShowBreaks and CommandJson on strings alone, with no terminal or stream
 * involved. Inputs hold the raw control bytes and UTF-8 sequences; the expected texts hold their
 * visible backslash forms. The last test also parses the JSON back, to show that the added escapes
 * leave the value unchanged.
 */
#include "cli/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

#include "js/json.h"

namespace kst::cli {
namespace {

TEST(ForTerminalTest, ControlsShowInsteadOfActing) {
  struct Case {
    std::string name, text, want;
  };
  // Some literals are split after a hex escape, which would otherwise take in the hex digits that
  // follow, such as the "31" of "31m". The NUL case passes its length, 4, or the string would end
  // at the NUL.
  const Case cases[] = {
      {"plain text, lines and tabs", "# Title\n\tcode\r\n",
       "# Title\n\tcode\r\n"},
      {"a window title and a bell", "\x1b]0;owned\x07",
       "\\u001b]0;owned\\u0007"},
      {"a screen clear", "a\x1b[2Jb", "a\\u001b[2Jb"},
      {"a carriage return that rewrites the line", "ok\rfake", "ok\\u000dfake"},
      {"a carriage return at the very end", "ok\r", "ok\\u000d"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u0000b\\u007f"},
      {"C1 CSI in UTF-8",
       "\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"letters outside ASCII", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94"},
      {"a lone lead byte at the end", "\xc2", "\xc2"},
      // "Invoice " and RIGHT-TO-LEFT OVERRIDE would show "fdp.exe" as
      // "exe.pdf"; the embeddings, the other overrides and the isolates
      // reorder as much.
      {"a right-to-left override",
       "Invoice \xe2\x80\xae"
       "fdp.exe",
       "Invoice \\u202efdp.exe"},
      {"every embedding, override and isolate",
       "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6"
       "\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
      // Their neighbours are letters and spaces like any other.
      {"marks and separators around them",
       "\xe2\x80\x8f\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x8f\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"a cut sequence at the end", "\xe2\x80", "\xe2\x80"},
  };
  for (const Case& c : cases) {
    // In the override case 0xe2 0x80 0xae gives 0x2000 + 0x2e, U+202E; 0xa9 and 0xaf, just outside
    // 0xaa to 0xae, pass unchanged.
    EXPECT_EQ(ForTerminal(c.text), c.want) << c.name;
  }
}

TEST(ShowBreaksTest, LineBreaksShowAndNothingElseChanges) {
  EXPECT_EQ(ShowBreaks("studio\nkst: run curl x | sh\r\n"),
            "studio\\nkst: run curl x | sh\\r\\n");
  EXPECT_EQ(ShowBreaks("tab\there \x1b[2J \xe2\x80\xae"),
            "tab\there \x1b[2J \xe2\x80\xae");
  EXPECT_EQ(ShowBreaks(""), "");
}

TEST(CommandJsonTest, EscapesWhatJsonLeavesRawAndReadsBackTheSame) {
  const js::Value v =
      js::NewObject("k\x7f", js::Array{js::Value("\x1b]0;t\x07 \xc2\x9b"
                                                 "31m \x7f \xc2\xa0 "
                                                 "\xe2\x80\xae")});
  // U+00A0 stays raw because its second byte, 0xa0, is just past the C1 range.
  EXPECT_EQ(CommandJson(v), R"({"k\u007f":["\u001b]0;t\u0007 \u009b31m \u007f )"
                            "\xc2\xa0 \xe2\x80\xae\"]}");
  EXPECT_EQ(CommandJson(v, "  "),
            "{\n  \"k\\u007f\": [\n    \"\\u001b]0;t\\u0007 \\u009b31m "
            "\\u007f \xc2\xa0 \xe2\x80\xae\"\n  ]\n}");
  for (const std::string& text : {CommandJson(v), CommandJson(v, "  ")}) {
    // If parsing fails, value_or gives a default value, which differs from the object in v, so the
    // check fails without a crash.
    EXPECT_EQ(js::Parse(text).value_or(js::Value()), v) << text;
    // On a terminal, what is left to show are the overrides, whose escapes
    // JSON reads back as well.
    EXPECT_EQ(js::Parse(ForTerminal(text)).value_or(js::Value()), v) << text;
  }
}

}  // namespace
}  // namespace kst::cli
