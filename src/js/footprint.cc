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

// What an object holds beside its members (its count, its list and its
// index, and the allocator's header on each of its two allocations), and
// what an array holds beside its elements (the shared list, its count and
// the same two headers), as object.cc and value.h lay them out.
constexpr size_t kObjectHead = 96;
constexpr size_t kPerMember = sizeof(std::pair<std::string, Value>) + 4;
constexpr size_t kArrayHead = 72;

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
