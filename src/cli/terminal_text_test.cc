#include "cli/terminal_text.h"

#include <gtest/gtest.h>

namespace kst::cli {
namespace {

TEST(ForTerminalTest, ControlsShowInsteadOfActing) {
  struct Case {
    std::string name, text, want;
  };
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForTerminal(c.text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kst::cli
