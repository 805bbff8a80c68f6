// Object: the ordered object of js/value.h.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/fatal.h"
#include "js/json.h"
#include "js/value.h"

namespace kst::js {

namespace internal {

using Member = std::pair<std::string, Value>;

// Members in insertion order, with an open-addressing index over them once
// the object grows past a handful of keys (small objects, the common case,
// are searched linearly).
struct ObjectData : ObjectHead {
  static constexpr size_t kLinearMax = 8;

  std::vector<Member> entries;
  std::vector<uint32_t> index;  // 0 = empty slot, else entry position + 1
  // How many keys are array indices. The writer asks for every object it
  // writes whether property order differs from insertion order; a count
  // kept on change answers without a pass over the members.
  size_t index_keys = 0;

  // Most keys fail at their first character, without a call.
  static bool IsIndexKey(const std::string& k) {
    return !k.empty() && k[0] >= '0' && k[0] <= '9' && IsIndex(k);
  }

  static size_t Hash(std::string_view key) {
    return std::hash<std::string_view>{}(key);
  }

  int64_t Find(std::string_view key) const {
    if (index.empty()) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first == key) return static_cast<int64_t>(i);
      }
      return -1;
    }
    const size_t mask = index.size() - 1;
    for (size_t slot = Hash(key) & mask;; slot = (slot + 1) & mask) {
      const uint32_t at = index[slot];
      if (at == 0) return -1;
      if (entries[at - 1].first == key) return at - 1;
    }
  }

  void IndexEntry(size_t pos) {
    const size_t mask = index.size() - 1;
    size_t slot = Hash(entries[pos].first) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = static_cast<uint32_t>(pos + 1);
  }

  void Reindex() {
    index.clear();
    if (entries.size() <= kLinearMax) return;
    size_t size = 16;
    while (size < entries.size() * 2) size *= 2;
    index.assign(size, 0);
    for (size_t i = 0; i < entries.size(); ++i) IndexEntry(i);
  }

  // Removes the member at `pos`, keeping the order of the others.
  void Erase(size_t pos) {
    if (IsIndexKey(entries[pos].first)) --index_keys;
    entries.erase(entries.begin() + static_cast<ptrdiff_t>(pos));
    Reindex();
  }

  // Appends a new member and counts and indexes it.
  void Append(Member&& member) {
    entries.push_back(std::move(member));
    if (IsIndexKey(entries.back().first)) ++index_keys;
    if (entries.size() <= kLinearMax) return;
    if (index.empty() || entries.size() * 2 > index.size()) {
      Reindex();
    } else {
      IndexEntry(entries.size() - 1);
    }
  }
};

void FreeObject(ObjectHead* head) noexcept {
  delete static_cast<ObjectData*>(head);
}

ObjectRoom RoomOf(const Object& o) {
  if (!o) return {};
  const ObjectData* d = o.data();
  return {sizeof(ObjectData), d->entries.capacity(), d->index.capacity()};
}

Object NewObjectWithRoom(size_t room) {
  auto* d = new ObjectData;
  d->entries.reserve(room);
  Object o;
  o.head_ = d;
  return o;
}

}  // namespace internal

namespace {

// The index keys of `entries`, sorted ascending, followed by the other
// keys in insertion order.
std::vector<const internal::Member*> PropertyOrder(
    std::span<const internal::Member> entries) {
  std::vector<const internal::Member*> index_keys;
  std::vector<const internal::Member*> others;
  others.reserve(entries.size());
  for (const auto& e : entries) {
    (IsIndex(e.first) ? index_keys : others).push_back(&e);
  }
  auto number = [](const std::string& k) {
    return std::strtoull(k.c_str(), nullptr, 10);
  };
  std::sort(index_keys.begin(), index_keys.end(), [&](auto* a, auto* b) {
    return number(a->first) < number(b->first);
  });
  index_keys.insert(index_keys.end(), others.begin(), others.end());
  return index_keys;
}

}  // namespace

// Room for a few members: most objects made empty are then set a few.
Object NewObject() { return internal::NewObjectWithRoom(kNewObjectRoom); }

internal::ObjectData* Object::data() const {
  return static_cast<internal::ObjectData*>(head_);
}

void Object::Set(std::string_view key, Value value) {
  if (!head_) {
    Fatal("js.Object.Set on a null object");
  }
  const int64_t at = data()->Find(key);
  if (at >= 0) {
    data()->entries[at].second = std::move(value);
  } else {
    // The key may lie in one of this object's members (a name, or a text
    // value read from it), which move when the list grows: it is copied
    // before they do.
    data()->Append(internal::Member(std::string(key), std::move(value)));
  }
}

const Value& Object::Get(std::string_view key) const& {
  if (!head_) return UndefinedValue();
  const int64_t at = data()->Find(key);
  return at < 0 ? UndefinedValue() : data()->entries[at].second;
}

Value Object::Get(std::string_view key) const&& {
  // Named, so the lvalue accessor answers.
  const Object& self = *this;
  return self.Get(key);
}

bool Object::Has(std::string_view key) const {
  return head_ && data()->Find(key) >= 0;
}

void Object::Delete(std::string_view key) {
  if (!head_) return;
  const int64_t at = data()->Find(key);
  if (at >= 0) data()->Erase(static_cast<size_t>(at));
}

Value Object::Take(std::string_view key) {
  if (!head_) return Value();
  const int64_t at = data()->Find(key);
  if (at < 0) return Value();
  // Removed by its place, not by `key` again: the key may lie in the value
  // just taken (or in the member's name), which the move has emptied.
  Value taken = std::move(data()->entries[at].second);
  data()->Erase(static_cast<size_t>(at));
  return taken;
}

int64_t Object::Len() const {
  return head_ ? static_cast<int64_t>(data()->entries.size()) : 0;
}

std::span<const std::pair<std::string, Value>> Object::Entries() const& {
  if (!head_) return {};
  return data()->entries;
}

bool Object::HasIndexKeys() const { return head_ && data()->index_keys > 0; }

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  if (!head_) return keys;
  keys.reserve(data()->entries.size());
  if (!HasIndexKeys()) {
    for (const auto& e : data()->entries) keys.push_back(e.first);
    return keys;
  }
  for (const auto* e : PropertyOrder(Entries())) keys.push_back(e->first);
  return keys;
}

Object Object::FromMembers(std::span<std::pair<std::string, Value>> members) {
  Object o = internal::NewObjectWithRoom(members.size());
  internal::ObjectData& d = *o.data();
  // A parsed object rarely repeats a name. For a small one, a 64-bit
  // filter of each name's length and end bytes shows in one pass that no
  // name repeats (only names that share a bit are compared), and then the
  // members move in as they stand.
  static constexpr size_t kFilterMax = 16;
  if (members.size() <= kFilterMax) {
    uint64_t seen = 0;
    size_t index_keys = 0;
    bool repeats = false;
    for (size_t i = 0; i < members.size() && !repeats; ++i) {
      const std::string& k = members[i].first;
      const size_t mix =
          k.size() * 7 + (k.empty() ? 0
                                    : static_cast<unsigned char>(k[0]) * 3 +
                                          static_cast<unsigned char>(k.back()));
      const uint64_t bit = uint64_t{1} << (mix & 63);
      if ((seen & bit) != 0) {
        for (size_t j = 0; j < i && !repeats; ++j) {
          repeats = members[j].first == k;
        }
      }
      seen |= bit;
      if (internal::ObjectData::IsIndexKey(k)) ++index_keys;
    }
    if (!repeats) {
      d.entries.assign(std::make_move_iterator(members.begin()),
                       std::make_move_iterator(members.end()));
      d.index_keys = index_keys;
      d.Reindex();
      return o;
    }
  }
  for (auto& member : members) {
    const int64_t at = d.Find(member.first);
    if (at >= 0) {
      d.entries[at].second = std::move(member.second);
    } else {
      d.Append(std::move(member));
    }
  }
  return o;
}

Object Object::Clone() const {
  if (!head_) return NewObject();
  Object copy = internal::NewObjectWithRoom(data()->entries.size());
  internal::ObjectData& d = *copy.data();
  if (!HasIndexKeys()) {
    d.entries = data()->entries;
  } else {
    for (const auto* e : PropertyOrder(Entries())) d.entries.push_back(*e);
  }
  d.index_keys = data()->index_keys;
  d.Reindex();
  return copy;
}

std::string Object::MarshalJSON() const { return Stringify(Value(*this)); }

std::string Object::UnmarshalJSON(std::string_view bytes) {
  auto parsed = ParseObject(bytes);
  if (!parsed) return parsed.error().message();
  if (!head_) {
    // Nobody shares a null reference: the parsed object becomes this one.
    *this = std::move(*parsed);
    return "";
  }
  // Nobody else holds the parsed object: its members move over whole.
  internal::ObjectData& from = *parsed->data();
  data()->entries = std::move(from.entries);
  data()->index = std::move(from.index);
  data()->index_keys = from.index_keys;
  return "";
}

bool IsIndex(std::string_view key) {
  if (key.empty() || key.size() > 10) return false;
  if (key[0] == '0') return key.size() == 1;
  uint64_t n = 0;
  for (char c : key) {
    if (!IsAsciiDigit(c)) return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n < 4294967295ULL;
}

}  // namespace kst::js
