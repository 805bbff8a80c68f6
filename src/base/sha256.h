// SHA-256 digests, for content addresses and proof keys.
#pragma once

#include <string>
#include <string_view>

namespace kst {

// The SHA-256 digest of `bytes`: 32 raw bytes.
std::string Sha256(std::string_view bytes);

// The SHA-256 digest of `bytes` in lower-case hexadecimal (64 digits).
std::string Sha256Hex(std::string_view bytes);

}  // namespace kst
