#include "mac/platform/bundle.h"

#include <map>

#include "base/file.h"
#include "mac/platform/headless/bundle/plist.h"
#include "paths/paths.h"

namespace kst::mac::platform {
namespace {

struct Bundle {
  std::string resources;
  std::map<std::string, headless::PlistValue> info;
};

// The bundle around the running program, worked out once: a program at
// X.app/Contents/MacOS/name has its resources in X.app/Contents/Resources
// and its Info.plist in X.app/Contents; a program outside such a folder
// has its own folder for resources and no Info.plist, as on the Mac.
const Bundle& MainBundle() {
  static const Bundle bundle = [] {
    Bundle b;
    const std::string& self = paths::Self();
    if (self.empty()) return b;
    const std::string dir = paths::Dir(self);
    if (!dir.ends_with("/Contents/MacOS")) {
      b.resources = dir;
      return b;
    }
    const std::string contents = paths::Dir(dir);
    b.resources = contents + "/Resources";
    // A broken Info.plist reads as an empty one, as a bundle without keys.
    if (auto text = ReadFile(contents + "/Info.plist")) {
      if (auto info = headless::ParsePlist(*text)) b.info = std::move(*info);
    }
    return b;
  }();
  return bundle;
}

}  // namespace

std::string ResourcePath() { return MainBundle().resources; }

std::optional<std::string> InfoString(std::string_view key) {
  auto it = MainBundle().info.find(std::string(key));
  if (it == MainBundle().info.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<bool> InfoBool(std::string_view key) {
  auto it = MainBundle().info.find(std::string(key));
  if (it == MainBundle().info.end()) return std::nullopt;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}

}  // namespace kst::mac::platform
