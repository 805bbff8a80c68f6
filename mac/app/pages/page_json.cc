#include "mac/app/pages/page_json.h"

#include <cmath>

#include "js/json.h"
#include "js/utf8.h"

namespace kst::mac {
namespace {

bool Text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const js::Rune r = js::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

bool Encodable(const js::Value& v) {
  switch (v.kind()) {
    case js::Value::Kind::kNumber:
      return std::isfinite(v.AsNumber());
    case js::Value::Kind::kString:
      return Text(v.AsString());
    case js::Value::Kind::kArray:
      for (const js::Value& e : v.AsArray()) {
        if (!Encodable(e)) return false;
      }
      return true;
    case js::Value::Kind::kObject:
      for (const auto& [key, e] : v.AsObject().Entries()) {
        if (!Text(key) || !Encodable(e)) return false;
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
