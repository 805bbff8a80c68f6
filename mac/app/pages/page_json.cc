#include "mac/app/pages/page_json.h"

#include <cmath>

#include "js/json.h"
#include "mac/app/shell/text.h"

namespace kst::mac {

bool Encodable(const js::Value& v) {
  switch (v.kind()) {
    case js::Value::Kind::kNumber:
      return std::isfinite(v.AsNumber());
    case js::Value::Kind::kString:
      return IsUtf8(v.AsString());
    case js::Value::Kind::kArray:
      for (const js::Value& e : v.AsArray()) {
        if (!Encodable(e)) return false;
      }
      return true;
    case js::Value::Kind::kObject:
      for (const auto& [key, e] : v.AsObject().Entries()) {
        if (!IsUtf8(key) || !Encodable(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::string JsonOrNull(const js::Value& v) {
  if (v.IsUndefined() || !Encodable(v)) return "null";
  return js::Stringify(v);
}

}  // namespace kst::mac
