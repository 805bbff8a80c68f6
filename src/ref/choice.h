// What `kst install` does with --ref and --no-ref.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kst::ref {

// The line that tells the user what is counted for `code` and how to stop
// it.
std::string TransparencyLine(std::string_view code);

// The outcome of --ref (`ref`, none when not given) and --no-ref: opts out
// (--no-ref or KESTRINE_NO_COUNTS), or stores the code, prints the
// transparency line and reports "install", or says why nothing was
// stored. Notices go to `out`, the invalid-code complaint to `err`. May
// block on the network for up to 3 s.
void ApplyChoice(const std::optional<std::string>& ref, bool no_ref,
                 std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace kst::ref
