// The program's version.
#pragma once

#include <string>
#include <string_view>

#include "base/version.h"

namespace kst::cli {

// The version a build carries when no package root says otherwise.
inline constexpr std::string_view kBuiltinVersion = kVersion;

// VersionAt(paths::Root()).
std::string KstVersion();
// The member "version" of root/package.json as text; kBuiltinVersion when
// `root` is empty, or the file cannot be read or parsed, or it has no
// version.
std::string VersionAt(std::string_view root);

}  // namespace kst::cli
