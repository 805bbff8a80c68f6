// The user's own service keys: Home/keys.json, one JSON object with a
// member per service ("xai" for speech-to-text, "together" for tidying),
// each the key, normally a string. The user writes the file; the program
// only reads it, afresh on every call, so a changed key counts at the next
// narration.
//
// A key is a secret: callers send it to its service and nowhere else, and
// never put it in a log line or an error text.
#pragma once

#include <string>
#include <string_view>

namespace kst::narrate {

// Home/keys.json
std::string KeysFile();

// The key for the service `name` ("xai" or "together"): the text of its
// member in keys.json, untrimmed (a number gives its JavaScript text),
// when that member is truthy; else the service's environment variable
// (XAI_API_KEY, TOGETHER_API_KEY), empty when unset. A missing,
// unreadable or malformed file, or one that holds no object, has no
// members. Blocks on the file system.
std::string KeyFor(std::string_view name);

}  // namespace kst::narrate
