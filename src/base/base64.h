// Standard base64 (RFC 4648 alphabet, with padding), as screenshots and
// thumbnails travel in messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst {

// The bytes that `text` encodes; none when it is not standard base64: a
// length that is not a multiple of 4, a character outside the alphabet
// (white space included), or "=" anywhere but in the last two places.
std::optional<std::string> DecodeBase64(std::string_view text);

// The bytes that `text` encodes up to its first fault, for a caller that
// uses whatever arrived intact: the complete groups of four characters
// (line breaks skipped) before the first character outside the alphabet,
// a group cut short by the end, or misplaced padding; a last group padded
// with "=" or "==" counts, and ends the text.
std::string DecodeBase64Prefix(std::string_view text);

// The value (0 to 63) of a character of the standard alphabet; -1 for any
// other character.
int Base64DigitValue(char c);

// The standard base64 text of `bytes`, padded.
std::string EncodeBase64(std::string_view bytes);

// The URL-safe base64 text of `bytes` ("-" and "_" for "+" and "/"),
// without padding.
std::string EncodeBase64Url(std::string_view bytes);

// The bytes that the unpadded URL-safe base64 `text` encodes; none when a
// character is outside that alphabet ("=" included) or the length leaves a
// lone character.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace kst
