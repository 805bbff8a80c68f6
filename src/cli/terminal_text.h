// Text from outside (pages, linked machines, relay devices, the accounts
// and share servers) made safe to print: on a terminal a control sequence
// could retitle the window, write the clipboard, clear the screen or
// answer back as typed input, and a bidirectional override could reorder
// what follows it; anywhere, a line break inside a line could forge a
// line of its own.
//
// Every command prints through here. Its own words and outside text go out
// in one of three forms:
//   a line      PrintLine, PrintLines: outside text within it shows its
//               line breaks as "\n" and "\r", so every line printed is one
//               the command meant (a host name cannot add a "run curl … |
//               sh" notice under it);
//   a block     Print: text that is a block of its own (a page's words, a
//               snapshot's text form) keeps its lines;
//   JSON        PrintJson, CommandJson: DEL and the C1 controls written as
//               \u escapes too, which JSON allows raw.
// In every form a terminal gets the controls as visible escapes
// (ForTerminal) and a pipe or a file gets the bytes as they are.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "js/value.h"

namespace kst::cli {

// `text` with every control character but the line feed and the tab (and
// a carriage return right before a line feed) written as "\u" and four
// hexadecimal digits, so it shows instead of acting: C0 controls, DEL, the
// C1 controls U+0080 to U+009F, and the bidirectional embeddings,
// overrides and isolates U+202A to U+202E and U+2066 to U+2069, in their
// UTF-8 forms. Everything else, invalid UTF-8 included, is left as it is.
// For a terminal only: a pipe or a file gets the text exactly as it came.
std::string ForTerminal(std::string_view text);

// `text` as it may stand within a line: each line feed written as "\n"
// and each carriage return as "\r" (a backslash and a letter), for every
// reader, terminal or not.
std::string ShowBreaks(std::string_view text);

// The JSON text of `v` (JSON.stringify, indented by `indent` when it is
// not empty) as a command prints it: DEL and the C1 controls, which JSON
// leaves raw, written as \u escapes, which every JSON reader takes for the
// same characters. The hub's own protocol keeps JSON.stringify's form.
std::string CommandJson(const js::Value& v, std::string_view indent = {});

// `text` as it may reach the descriptor `fd`: ForTerminal when `fd` is a
// terminal, else exactly as it is.
std::string ForOutput(int fd, std::string text);

// Writes `text`, a block as it is, to `stream` as ForOutput gives it for
// the stream's descriptor, then flushes the stream.
void Print(std::FILE* stream, std::string_view text);

// Writes ShowBreaks(`line`) and a line feed, as Print does.
void PrintLine(std::FILE* stream, std::string_view line);
// Each of `lines` as PrintLine writes it, in one write.
void PrintLines(std::FILE* stream, std::span<const std::string> lines);

// Writes CommandJson(`v`, `indent`) and a line feed, as Print does.
void PrintJson(std::FILE* stream, const js::Value& v,
               std::string_view indent = {});

}  // namespace kst::cli
