// The command prefix that every hint in agent text begins with.
#pragma once

#include <string>

namespace kst::format {

// The shim in the home directory (KESTRINE_HOME, else ~/.kestrine; read
// afresh at each call) as an agent should type it in a shell: with the
// user's home written "~" when the result is made only of safe characters
// (ASCII word characters and ~ . / + @ % : , -); otherwise the full path in
// single quotes, an inner quote written '\''. Thread-safe.
std::string KstCmd();

}  // namespace kst::format
