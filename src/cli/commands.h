// The command table, the dispatch of a command line to its row, the help
// text, and the table's export to the registry.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace kst::cli {

// Every row, in the order of help and of the registry export.
const std::vector<Command>& Commands();

// Runs the command named by `words` (the process arguments after the
// program name): no words or an empty first word print the help text; a
// removed command is a plain error with its message; otherwise the first
// row whose name or alias equals the first word exactly runs with the
// other words. Anything else is the error
// `unknown command "<word>" (kst help lists the commands)`.
Status Dispatch(std::span<const std::string> words);

// The help text, without a final line feed.
std::string HelpText();

// Registers the module kst.js: COMMANDS, one object per row with its name,
// aliases, usage, internal and flags. Start-up only.
void RegisterModule();

}  // namespace kst::cli
