// What the user may name as a machine to link: anything they would type
// after `ssh`, and nothing ssh could take for one of its options.
#pragma once

#include <string_view>

namespace kst::machines {

// 1 to 255 of letters, digits, "_", ".", "@", ":", "[", "]", "%" and "-",
// not beginning with "-". Every name that reaches an ssh command line
// passes this first.
bool ValidHost(std::string_view text);

}  // namespace kst::machines

#include <string>

namespace kst::machines {

// The ssh program: KESTRINE_SSH when set and not empty, else "ssh".
std::string SshProgram();

}  // namespace kst::machines
