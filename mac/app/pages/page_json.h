// JSON text as the Mac's JSON writer gives it to pages and the hub: it
// refuses what JSON cannot carry (a number that is not finite, text that
// is not UTF-8), where JSON.stringify would quietly write null or pass the
// bytes on.
#pragma once

#include <string>

#include "js/value.h"

namespace kst::mac {

// Whether the writer takes `v` as it stands.
bool Encodable(const js::Value& v);

// The compact JSON of `v` (top-level fragments allowed, undefined written
// as null); the text null when the writer refuses it.
std::string JsonOrNull(const js::Value& v);

}  // namespace kst::mac
