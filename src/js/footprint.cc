#include "js/footprint.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kst::js {
namespace {

// What the allocator gives for a request of `n` bytes: glibc's heap puts
// a size word before each block and rounds it up to 16 bytes, 32 at
// least (other allocators round alike, without the word or with a larger
// quantum for large blocks). Nothing for no request.
size_t Block(size_t n) {
  if (n == 0) return 0;
  const size_t chunk = (n + sizeof(size_t) + 15) & ~size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// The block of a string's text, unless the text sits in the string
// itself: how much fits there differs between standard libraries (15
// bytes in libstdc++, 22 in libc++), so the string is asked where its
// text lies rather than its length compared with a guess.
size_t HeapText(const std::string& s) {
  const auto* text = reinterpret_cast<const unsigned char*>(s.data());
  const auto* self = reinterpret_cast<const unsigned char*>(&s);
  if (text >= self && text < self + sizeof(std::string)) return 0;
  return Block(s.capacity() + 1);
}

// An array's elements are held shared: one block holds the count of
// holders (a table pointer and two counters) and the list, another the
// elements themselves.
constexpr size_t kSharedList = sizeof(Array) + 2 * sizeof(void*);
using Member = std::pair<std::string, Value>;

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
        // An empty array holds no list at all.
        if (a.capacity() == 0) break;
        bytes += Block(kSharedList) + Block(a.capacity() * sizeof(Value));
        for (const Value& e : a) {
          if (e.IsString() || e.IsArray() || e.IsObject()) todo.push_back(&e);
        }
        break;
      }
      case Value::Kind::kObject: {
        const Object& o = at->AsObject();
        const internal::ObjectRoom room = internal::RoomOf(o);
        bytes += Block(room.head) + Block(room.members * sizeof(Member)) +
                 Block(room.index_slots * sizeof(uint32_t));
        for (const auto& [key, member] : o.Entries()) {
          bytes += HeapText(key);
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
