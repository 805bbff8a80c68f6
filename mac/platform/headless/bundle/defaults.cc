// The user defaults as a JSON object in a file of the user's home,
// <home>/Library/Preferences/<bundle identifier>.json, where the Mac keeps
// the app's own. The file is replaced whole on every change.
#include "mac/platform/defaults.h"

#include <filesystem>

#include "base/file.h"
#include "js/json.h"
#include "mac/platform/bundle.h"
#include "mac/platform/system.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

// One read or change of the defaults file at a time within the process.
task::Mutex defaults_mu;

std::string Folder() { return UserHome() + "/Library/Preferences"; }

std::string Path() {
  return Folder() + "/" +
         InfoString("CFBundleIdentifier").value_or("Kestrine") + ".json";
}

js::Object Load() REQUIRES(defaults_mu) {
  auto text = ReadFile(Path());
  if (!text) return js::NewObject();
  auto parsed = js::ParseObject(*text);
  return parsed ? *parsed : js::NewObject();
}

}  // namespace

js::Value DefaultsGet(std::string_view key) {
  task::MutexLock lock(&defaults_mu);
  return Load().Get(key);
}

void DefaultsSet(std::string_view key, const js::Value& value) {
  task::MutexLock lock(&defaults_mu);
  js::Object all = Load();
  all.Set(key, value);
  std::error_code ec;
  std::filesystem::create_directories(Folder(), ec);
  (void)WriteFileAtomic(Path(), js::Stringify(all), 0644);
}

}  // namespace kst::mac::platform
