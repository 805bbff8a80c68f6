// JSON reading and writing with JSON.parse / JSON.stringify semantics.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"

namespace kst::js {

// Nesting deeper than this many arrays and objects is a syntax error.
inline constexpr int kMaxDepth = 10000;

// Reads one JSON value (RFC 8259). Objects keep document order, a repeated
// name keeps its first place and takes its last value; numbers beyond the
// double range become infinities; invalid UTF-8 and unpaired escaped
// surrogates in strings become U+FFFD. After the value, text that begins
// another JSON token fails with "unexpected data after JSON"; anything else
// after it is ignored. Errors name the offending character or the early end
// and the byte offset. Room is made only for what has been read; a value
// too large for the memory at hand fails with an OutOfMemory detail
// (base/error.h) instead of throwing.
Result<Value> Parse(std::string_view bytes);
// Parse, then require an object ("not an object" otherwise).
Result<Object> ParseObject(std::string_view bytes);

// JSON.stringify: compact when `indent` is empty, one member per line
// otherwise. Members holding undefined are left out, undefined elements and
// top-level undefined write null, NaN and infinities write null.
std::string Stringify(const Value& v, std::string_view indent = {});
// The compact text and a line feed: one line of the hub's protocol, made
// in one allocation.
std::string StringifyLine(const Value& v);

// Appends the JSON string literal of `s` to `buffer`. Only the double
// quote, the backslash and control characters are escaped; everything else
// (invalid bytes included) is copied unchanged.
void Quote(std::string& buffer, std::string_view s);
std::string QuoteString(std::string_view s);

}  // namespace kst::js
