// Text written for a POSIX shell to read back as one word: the paths in
// the scripts the installer writes, the command hints agents read, and
// the commands a refusal tells the user to run.
#pragma once

#include <string>
#include <string_view>

namespace kst {

// Whether `s` reads as one word in a shell as it is: not empty, and made of
// ASCII letters and digits and "_~./+@%:,-" alone. A "~" first still
// expands to a home directory, as a caller that writes "~/..." means it to.
bool IsPlainShellWord(std::string_view s);

// `s` in single quotes, each single quote in it written '\''.
std::string ShellQuote(std::string_view s);

// `s` as it is when IsPlainShellWord and it does not begin with "~",
// else ShellQuote(s): the shell reads back exactly `s`.
std::string ShellWord(std::string_view s);

}  // namespace kst
