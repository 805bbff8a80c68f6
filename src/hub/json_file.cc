/*
 * Reads swallow errors while writes return them; both writers end in one atomic replace.
 */
#include "hub/json_file.h"

#include "base/file.h"
#include "js/json.h"

namespace kst::hub {

js::Value ReadJSON(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return {};
  Result<js::Value> v = js::Parse(*text);
  // A file holding just `null` parses, so callers get null, not undefined.
  return v ? *v : js::Value();
}

Status WriteJSON(const std::string& path, const js::Value& v) {
  return WriteText(path, js::Stringify(v));
}

Status WriteText(const std::string& path, std::string_view text) {
  return WriteFileAtomic(path, text, 0600);
}

}  // namespace kst::hub
