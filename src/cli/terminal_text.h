// Text from outside (what a link's host sent) made safe to show on a
// terminal, where a control sequence could retitle the window, clear the
// screen, rewrite what was shown before or answer back as typed input.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kst::cli {

// `text` with every control character but the line feed and the tab (and
// a carriage return right before a line feed) written as "\u" and four
// hexadecimal digits, so it shows instead of acting: C0 controls, DEL, and
// the C1 controls U+0080 to U+009F in their UTF-8 form. Everything else,
// invalid UTF-8 included, is left as it is. For a terminal only: a pipe
// or a file gets the text exactly as it came.
std::string ForTerminal(std::string_view text);

// `text` as it may reach the descriptor `fd`: ForTerminal when `fd` is a
// terminal, else exactly as it is.
std::string ForOutput(int fd, std::string text);

// Writes `text` to `stream` as ForOutput gives it for the stream's
// descriptor, then flushes the stream. Whatever a command prints that it
// did not make itself (page text, a linked machine's or a relay device's
// words, an error that may carry them) goes out through here, in every
// output format.
void Print(std::FILE* stream, std::string_view text);

}  // namespace kst::cli
