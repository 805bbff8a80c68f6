#include "js/footprint.h"

#include <string>
#include <utility>
#include <vector>

namespace kst::js {
namespace {

// A string's text beyond what fits in the string object itself.
size_t HeapText(const std::string& s) {
  return s.size() < sizeof(std::string) - sizeof(size_t) ? 0 : s.size() + 1;
}

// An object's block header and index beside its members, as value.cc
// lays them out.
constexpr size_t kObjectHead = 80;
constexpr size_t kPerMember = sizeof(std::pair<std::string, Value>) + 4;
constexpr size_t kArrayHead = 3 * sizeof(size_t);

}  // namespace

size_t Footprint(const Value& v) {
  size_t bytes = sizeof(Value);
  std::vector<const Value*> todo = {&v};
  while (!todo.empty()) {
    const Value* at = todo.back();
    todo.pop_back();
    switch (at->kind()) {
      case Value::Kind::kString:
        bytes += HeapText(at->AsString());
        break;
      case Value::Kind::kArray: {
        const Array& a = at->AsArray();
        bytes += kArrayHead + a.capacity() * sizeof(Value);
        for (const Value& e : a) {
          if (e.IsString() || e.IsArray() || e.IsObject()) todo.push_back(&e);
        }
        break;
      }
      case Value::Kind::kObject: {
        const Object& o = at->AsObject();
        bytes += kObjectHead;
        for (const auto& [key, member] : o.Entries()) {
          bytes += kPerMember + HeapText(key);
          todo.push_back(&member);
        }
        break;
      }
      default:
        break;
    }
  }
  return bytes;
}

}  // namespace kst::js
