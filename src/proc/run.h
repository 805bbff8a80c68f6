// Short questions put to command-line tools (ps, lsof, git).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kst::proc {

// How long a tool asked through Run may take before it is killed.
inline constexpr std::chrono::milliseconds kRunLimit{2000};

// Runs `program` (looked up on PATH) with `args` in `dir` (the current
// directory when empty) and returns its standard output trimmed of white
// space at both ends. Any failure (cannot start, non-zero exit, killed at
// `limit`) gives an empty text. Blocks up to `limit`.
std::string Run(std::string_view dir, std::string_view program,
                const std::vector<std::string>& args,
                std::chrono::milliseconds limit = kRunLimit);

}  // namespace kst::proc
