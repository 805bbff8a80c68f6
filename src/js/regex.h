// JavaScript regular-expression sources compiled on RE2.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

namespace kst::js {

// Rewrites JavaScript's \s, \S, . and [\s\S] into RE2 syntax that matches
// what JavaScript matches; everything else passes through. Stops the
// process on \S inside a bracket class.
std::string TranslateRegex(std::string_view source);

// TranslateRegex, compiled. A source that cannot be translated or compiled
// stops the process: callers compile fixed patterns once at start-up.
std::unique_ptr<RE2> MustCompile(std::string_view source);

}  // namespace kst::js
