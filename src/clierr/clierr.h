// Errors by which a command tells the program's entry how to end. Every
// one of them ends the process with status 1; they differ in what is
// printed on standard error:
//   Plain(msg)  the message alone (usage lines, advice written for people)
//   Failed()    nothing (the command already printed its own output)
//   any other   "kst: " and the message
#pragma once

#include <string>

#include "base/error.h"

namespace kst::clierr {

struct PlainDetail : ErrorDetail {};
struct FailedDetail : ErrorDetail {};

// An error whose message is printed without the program's prefix.
Error Plain(std::string msg);
// True only when `err` itself was made by Plain: an error that wraps a
// plain one is printed with the prefix like any other.
bool IsPlain(const Error& err);

// The error that prints nothing: its message is empty.
Error Failed();
// True only when `err` itself is Failed().
bool IsFailed(const Error& err);

}  // namespace kst::clierr
