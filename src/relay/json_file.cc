/*
 * Reads and writes whole JSON files for the relay: a failed read comes back as undefined, a failed
 * write as an error.
 */
#include "relay/json_file.h"

#include <sys/stat.h>

#include "base/file.h"
#include "js/json.h"

namespace kst::relay {

js::Value ReadJSON(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return js::Value();
  Result<js::Value> v = js::Parse(*text);
  return v ? std::move(*v) : js::Value();
}

void MakeDirs(const std::string& dir) {
  // Each missing ancestor in turn, shortest first.
  size_t pos = 0;
  // For "/a/b" the parts are "/a", then "/a/b"; searching from 1 skips the leading slash. Results
  // of mkdir are ignored: an existing folder is fine, and a real failure shows when the file is
  // written.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (!part.empty()) mkdir(part.c_str(), 0700);
  }
}

Status WriteJSON(const std::string& path, const js::Value& v) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  return WriteFileAtomic(path, js::Stringify(v, "  "), 0600);
}

}  // namespace kst::relay
