// Reading the body of a data: URI as browsers write them into snapshots.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kst::share {

// The body of `uri`; none when it is not a data URI ("data:" in any case,
// parameters, a comma) or its payload cannot be read. With parameters
// ending in ";base64" (any case) the payload may hold only base64 letters
// of both alphabets, "=" and white space, and is read with NodeBase64
// after the white space is removed; an empty body is still a body.
// Otherwise the payload is percent-decoded ("+" stays "+"), and a payload
// holding "&", a "%" without two hexadecimal digits after it, or a result
// that is not valid UTF-8 cannot be read.
std::optional<std::string> DecodeDataURI(std::string_view uri);

// DecodeDataURI for a caller that needs only the first `limit` bytes of a
// large base64 body: the payload is still checked whole, but only about
// `limit` bytes (at least that many when the body has them) are decoded.
// A percent-encoded body is always decoded whole.
std::optional<std::string> DecodeDataURIPrefix(std::string_view uri,
                                               size_t limit);

// Lenient base64 as JavaScript runtimes read it: the text is cut at its
// first "=", "-" and "_" read as "+" and "/", a dangling last character is
// dropped, and the rest is decoded without padding. REQUIRES: after the cut
// only base64 letters of either alphabet remain (otherwise the result is
// empty).
std::string NodeBase64(std::string_view text);

}  // namespace kst::share
