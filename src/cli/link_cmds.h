// kst allow and kst deny: the user's answer to a machine on the account
// that asks, through the relay, to pick from this browser.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/opts.h"

namespace kst::cli {

// Sends link_answer {device: word, allow} and prints what became of the
// machine. An empty word fails with the usage.
Status AnswerLink(const std::string& word, bool allow);

Status AllowCmd(const Opts& o);
Status DenyCmd(const Opts& o);

}  // namespace kst::cli
