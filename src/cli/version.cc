#include "cli/version.h"

#include "base/file.h"
#include "js/json.h"
#include "paths/paths.h"

namespace kst::cli {

std::string KstVersion() { return VersionAt(paths::Root()); }

std::string VersionAt(std::string_view root) {
  if (root.empty()) return std::string(kBuiltinVersion);
  auto text = ReadFile(paths::Join({root, "package.json"}));
  if (!text) return std::string(kBuiltinVersion);
  auto package = js::Parse(*text);
  if (!package) return std::string(kBuiltinVersion);
  const js::Value& version = js::Get(*package, "version");
  // A package.json without a version must not make the program call
  // itself "undefined".
  if (version.IsUndefined()) return std::string(kBuiltinVersion);
  return js::Str(version);
}

}  // namespace kst::cli
