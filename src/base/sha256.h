// SHA-256 digests as text.
#pragma once

#include <string>
#include <string_view>

namespace kst {

// The SHA-256 of `bytes` in lower-case hexadecimal (64 digits).
std::string Sha256Hex(std::string_view bytes);

}  // namespace kst
