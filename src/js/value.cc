#include "js/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <tuple>
#include <utility>

#include "base/ascii.h"
#include "base/fatal.h"
#include "js/json.h"
#include "js/number.h"
#include "js/utf8.h"

namespace kst::js {

namespace internal {

using Member = std::pair<std::string, Value>;

// The members of an object in insertion order: in the room at the end of
// the object's own block while they fit, else in a block of their own.
class MemberList {
 public:
  MemberList(Member* room, size_t capacity)
      : data_(room), room_(room), capacity_(capacity) {}
  ~MemberList() {
    clear();
    if (data_ != room_) ::operator delete(data_);
  }
  MemberList(const MemberList&) = delete;
  MemberList& operator=(const MemberList&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Member* data() { return data_; }
  const Member* data() const { return data_; }
  Member* begin() { return data_; }
  Member* end() { return data_ + size_; }
  const Member* begin() const { return data_; }
  const Member* end() const { return data_ + size_; }
  Member& operator[](size_t i) { return data_[i]; }
  const Member& operator[](size_t i) const { return data_[i]; }

  void reserve(size_t n) {
    if (n <= capacity_) return;
    auto* grown = static_cast<Member*>(::operator new(n * sizeof(Member)));
    std::uninitialized_move(data_, data_ + size_, grown);
    std::destroy(data_, data_ + size_);
    if (data_ != room_) ::operator delete(data_);
    data_ = grown;
    capacity_ = n;
  }
  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == capacity_) reserve(std::max<size_t>(4, capacity_ * 2));
    std::construct_at(data_ + size_, std::forward<Args>(args)...);
    ++size_;
  }
  template <class M>
  void push_back(M&& m) {
    emplace_back(std::forward<M>(m));
  }
  void erase_at(size_t at) {
    std::move(data_ + at + 1, data_ + size_, data_ + at);
    std::destroy_at(data_ + --size_);
  }
  void clear() {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

 private:
  Member* data_;
  Member* const room_;
  size_t size_ = 0;
  size_t capacity_;
};

// Members in insertion order, with an open-addressing index over them once
// the object grows past a handful of keys (small objects, the common case,
// are searched linearly). The block holds room for `room` members after
// this header.
struct ObjectData : ObjectHead {
  static constexpr size_t kLinearMax = 8;

  static ObjectData* Make(size_t room) {
    static_assert(sizeof(ObjectData) % alignof(Member) == 0);
    void* block = ::operator new(sizeof(ObjectData) + room * sizeof(Member));
    return new (block) ObjectData(room);
  }

  explicit ObjectData(size_t room)
      : entries(reinterpret_cast<Member*>(this + 1), room) {}

  MemberList entries;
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

  void Append(Member&& member) {
    entries.push_back(std::move(member));
    Appended();
  }
  // The key may lie in one of this object's members (a name, or a text
  // value read from it), which move when the list grows: it is copied
  // before they do.
  void Append(std::string_view key, Value&& value) {
    Append(Member(std::string(key), std::move(value)));
  }
  // Counts and indexes the member just appended.
  void Appended() {
    if (IsIndexKey(entries[entries.size() - 1].first)) ++index_keys;
    if (entries.size() <= kLinearMax) return;
    if (index.empty() || entries.size() * 2 > index.size()) {
      Reindex();
    } else {
      IndexEntry(entries.size() - 1);
    }
  }
};

void FreeObject(ObjectHead* head) noexcept {
  auto* d = static_cast<ObjectData*>(head);
  d->~ObjectData();
  ::operator delete(d);
}

Object NewObjectWithRoom(size_t room) {
  Object o;
  o.head_ = ObjectData::Make(room);
  return o;
}

}  // namespace internal

namespace {

const Array kNoElements;
const std::string kNoString;

// The index keys of `entries`, sorted ascending, followed by the other
// keys in insertion order.
std::vector<const std::pair<std::string, Value>*> PropertyOrder(
    std::span<const std::pair<std::string, Value>> entries) {
  std::vector<const std::pair<std::string, Value>*> index_keys;
  std::vector<const std::pair<std::string, Value>*> others;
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

const Value& UndefinedValue() {
  static const Value* v = new Value();
  return *v;
}

// ---- Object ----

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
    data()->Append(key, std::move(value));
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
  if (at < 0) return;
  if (internal::ObjectData::IsIndexKey(data()->entries[at].first)) {
    --data()->index_keys;
  }
  data()->entries.erase_at(static_cast<size_t>(at));
  data()->Reindex();
}

Value Object::Take(std::string_view key) {
  if (!head_) return Value();
  const int64_t at = data()->Find(key);
  if (at < 0) return Value();
  Value taken = std::move(data()->entries[at].second);
  Delete(key);
  return taken;
}

int64_t Object::Len() const {
  return head_ ? static_cast<int64_t>(data()->entries.size()) : 0;
}

std::span<const std::pair<std::string, Value>> Object::Entries() const& {
  if (!head_) return {};
  const internal::MemberList& entries = data()->entries;
  return {entries.data(), entries.size()};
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
  // members move in as they stand, at the list's exact size.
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
      for (auto& member : members) d.entries.push_back(std::move(member));
      d.index_keys = index_keys;
      d.Reindex();
      return o;
    }
  }
  d.entries.reserve(members.size());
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
  if (!HasIndexKeys()) {
    for (const auto& e : data()->entries) copy.data()->entries.push_back(e);
  } else {
    for (const auto* e : PropertyOrder(Entries())) {
      copy.data()->entries.push_back(*e);
    }
  }
  copy.data()->index_keys = data()->index_keys;
  copy.data()->Reindex();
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
  internal::MemberList& entries = data()->entries;
  entries.clear();
  entries.reserve(static_cast<size_t>(parsed->Len()));
  for (auto& e : parsed->data()->entries) entries.push_back(std::move(e));
  data()->index_keys = parsed->data()->index_keys;
  data()->Reindex();
  return "";
}

// ---- Value ----

Value::Value(const std::vector<std::string>& list) {
  Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  v_ = internal::SharedArray(std::move(a));
}

Value::Value(const std::map<std::string, Value>& map) {
  Object o = NewObject();
  for (const auto& [k, v] : map) o.Set(k, v);
  v_ = std::move(o);
}

Value::Value(const std::unordered_map<std::string, Value>& map) {
  std::vector<const std::pair<const std::string, Value>*> sorted;
  sorted.reserve(map.size());
  for (const auto& kv : map) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(),
            [](auto* a, auto* b) { return a->first < b->first; });
  Object o = NewObject();
  for (const auto* kv : sorted) o.Set(kv->first, kv->second);
  v_ = std::move(o);
}

bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

double Value::AsNumber() const {
  const double* d = std::get_if<double>(&v_);
  return d ? *d : 0;
}

const std::string& Value::AsString() const& {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kNoString;
}

std::string Value::AsString() const&& {
  const Value& self = *this;
  return self.AsString();
}

const Array& Value::AsArray() const& {
  const auto* a = std::get_if<internal::SharedArray>(&v_);
  return a ? *a : kNoElements;
}

Array Value::AsArray() const&& {
  const Value& self = *this;
  return self.AsArray();
}

const Object& Value::AsObject() const& {
  static const Object* none = new Object();
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : *none;
}

Object Value::AsObject() const&& {
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : Object();
}

namespace {

// The containers still to be freed by the outermost ReleaseContainer on a
// thread, last in first out. The first kInline wait on that call's stack:
// freeing a small value, as the hub does for every request and reply,
// then allocates nothing.
class FreeList {
 public:
  FreeList() = default;
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;
  ~FreeList() = default;  // only ever destroyed empty

  void Push(Value&& v) {
    if (size_ < kInline) {
      std::construct_at(Slot(size_++), std::move(v));
    } else {
      more_.push_back(std::move(v));
    }
  }

  // Moves the last value pushed into `out`; false when none is left.
  bool Pop(Value& out) {
    if (!more_.empty()) {
      out = std::move(more_.back());
      more_.pop_back();
      return true;
    }
    if (size_ == 0) return false;
    Value* last = Slot(--size_);
    out = std::move(*last);
    std::destroy_at(last);
    return true;
  }

 private:
  static constexpr size_t kInline = 16;
  Value* Slot(size_t i) {
    return std::launder(reinterpret_cast<Value*>(inline_ + i * sizeof(Value)));
  }
  alignas(Value) std::byte inline_[kInline * sizeof(Value)];
  size_t size_ = 0;
  std::vector<Value> more_;
};

}  // namespace

void Value::ReleaseContainer() noexcept {
  // Only a reference is ever moved or dropped here, never a container's
  // elements: whether another holder remains is known only to the
  // reference count's own atomic release, which frees a container after
  // every other thread's last use of it. (Reading the count to decide
  // would race with a holder on another thread letting go.)
  //
  // The list belongs to the outermost call on this thread and lives on its
  // stack, so a value freed while the thread or the process ends finds no
  // destroyed list.
  thread_local FreeList* pending = nullptr;
  if (pending != nullptr) {
    pending->Push(std::move(*this));
    return;
  }
  FreeList own;
  pending = &own;
  // Freeing the last reference frees the container, whose elements that
  // hold containers land on the list rather than freeing theirs within.
  v_.emplace<Undefined>();
  Value next;
  while (own.Pop(next)) next.v_.emplace<Undefined>();
  pending = nullptr;
}

Array& Value::MutableArray() & {
  auto& a = std::get<internal::SharedArray>(v_);
  if (a.Shared()) a = internal::SharedArray(Array(a));
  return a;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kUndefined:
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBoolean:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kNumber:
      return a.AsNumber() == b.AsNumber();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kArray:
      return a.AsArray() == b.AsArray();
    case Value::Kind::kObject: {
      const Object& oa = a.AsObject();
      const Object& ob = b.AsObject();
      if (oa.SameAs(ob)) return true;
      if (!oa || !ob) return false;
      return std::ranges::equal(oa.Entries(), ob.Entries());
    }
  }
  return false;
}

// ---- free functions ----

Object Obj(const Value& v) { return v.AsObject(); }

const Array& Arr(const Value& v) { return v.AsArray(); }

Array Arr(const Value&& v) { return v.AsArray(); }

const Value& Get(const Value& v) { return v; }

bool Nullish(const Value& v) { return v.IsUndefined() || v.IsNull(); }

bool Truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBoolean:
      return v.AsBool();
    case Value::Kind::kNumber: {
      const double d = v.AsNumber();
      return d != 0 && !std::isnan(d);
    }
    case Value::Kind::kString:
      return !v.AsString().empty();
    default:
      return true;
  }
}

Value Or(std::initializer_list<Value> values) {
  for (const Value& v : values) {
    if (Truthy(v)) return v;
  }
  return values.size() ? *(values.end() - 1) : Value();
}

namespace {
void AppendStr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
      out += "undefined";
      break;
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBoolean:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kNumber:
      out += NumberString(v.AsNumber());
      break;
    case Value::Kind::kString:
      out += v.AsString();
      break;
    case Value::Kind::kObject:
      out += "[object Object]";
      break;
    case Value::Kind::kArray: {
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (!Nullish(e)) AppendStr(out, e);
      }
      break;
    }
  }
}
}  // namespace

std::string Str(const Value& v) {
  if (v.IsString()) return v.AsString();
  std::string out;
  AppendStr(out, v);
  return out;
}

namespace {

// Reads digits accepted by `is_digit`, allowing single underscores between
// two digits when `underscores` is set. Returns the number of digits read
// and moves `i`; -1 when an underscore is misplaced.
int64_t ReadDigits(std::string_view s, size_t& i, bool (*is_digit)(char),
                   bool underscores, std::string& out) {
  int64_t n = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
      ++n;
    } else if (underscores && s[i] == '_' && n > 0 && i + 1 < s.size() &&
               is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return n;
}

// Parses `text` (a numeric literal already known to be well-formed) to the
// nearest double, giving infinities on overflow and zero on underflow.
double ToDouble(const std::string& text, bool hex) {
  double d = 0;
  if (!hex) {
    const char* begin = text.data();
    if (*begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), d);
    if (ec == std::errc() && ptr == text.data() + text.size()) return d;
  }
  // strtod rounds correctly too and reports overflow as HUGE_VAL and
  // underflow as 0 (or the nearest subnormal), which is what we want.
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

double Number(std::string_view raw) {
  const std::string s = Trim(raw);
  if (s.empty()) return 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  const std::string_view body = std::string_view(s).substr(i);
  if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (EqualFoldAscii(body, "nan")) return nan;  // with or without a sign

  std::string text = negative ? "-" : "";
  if (body.size() >= 2 && body[0] == '0' &&
      (body[1] == 'x' || body[1] == 'X')) {
    text += "0x";
    i += 2;
    int64_t digits = ReadDigits(s, i, IsHexDigit, true, text);
    if (i < s.size() && s[i] == '.') {
      text.push_back('.');
      ++i;
      digits += ReadDigits(s, i, IsHexDigit, true, text);
    }
    if (digits == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P'))
      return nan;
    text.push_back('p');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) text.push_back(s[i++]);
    if (ReadDigits(s, i, IsAsciiDigit, true, text) == 0 || i != s.size())
      return nan;
    return ToDouble(text, true);
  }
  int64_t digits = ReadDigits(s, i, IsAsciiDigit, false, text);
  if (i < s.size() && s[i] == '.') {
    text.push_back('.');
    ++i;
    digits += ReadDigits(s, i, IsAsciiDigit, false, text);
  }
  if (digits == 0) return nan;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    text.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) text.push_back(s[i++]);
    if (ReadDigits(s, i, IsAsciiDigit, false, text) == 0) return nan;
  }
  if (i != s.size()) return nan;
  return ToDouble(text, false);
}

double Number(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUndefined:
      return std::numeric_limits<double>::quiet_NaN();
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kBoolean:
      return v.AsBool() ? 1 : 0;
    case Value::Kind::kNumber:
      return v.AsNumber();
    case Value::Kind::kString:
      return Number(std::string_view(v.AsString()));
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

// ---- UTF-16 lengths and cuts ----

namespace {

std::u16string ToUnits(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.size;
    if (r.code >= 0x10000) {
      const char32_t c = r.code - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.code));
    }
  }
  return out;
}

std::string FromUnits(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    const char16_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
        u[i + 1] <= 0xDFFF) {
      AppendRune(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                          (u[i + 1] - 0xDC00));
      ++i;
    } else {
      AppendRune(out, c);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

int64_t Clamp(int64_t i, int64_t n) {
  if (i < 0) i = std::max<int64_t>(i + n, 0);
  return std::min(i, n);
}

}  // namespace

int64_t Len(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      ++n;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    i += r.size;
    n += r.code >= 0x10000 ? 2 : 1;
  }
  return n;
}

std::string Slice(std::string_view s, int64_t start) {
  return Slice(s, start, std::numeric_limits<int64_t>::max());
}

std::string Slice(std::string_view s, int64_t start, int64_t end) {
  if (IsAscii(s)) {
    const auto n = static_cast<int64_t>(s.size());
    start = Clamp(start, n);
    end = Clamp(end, n);
    if (end <= start) return "";
    return std::string(s.substr(start, end - start));
  }
  const std::u16string u = ToUnits(s);
  const auto n = static_cast<int64_t>(u.size());
  start = Clamp(start, n);
  end = Clamp(end, n);
  if (end <= start) return "";
  return FromUnits(std::u16string_view(u).substr(start, end - start));
}

int64_t LastIndexOf(std::string_view s, std::string_view search, int64_t from) {
  if (from < 0) return -1;
  const std::u16string us = ToUnits(s), uq = ToUnits(search);
  const auto n = static_cast<int64_t>(us.size());
  const auto m = static_cast<int64_t>(uq.size());
  if (m > n) return -1;
  if (m == 0) return std::min(n, from);
  for (int64_t pos = std::min(n - m, from); pos >= 0; --pos) {
    if (std::u16string_view(us).substr(pos, m) == uq) return pos;
  }
  return -1;
}

// ---- whitespace ----

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

size_t SpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return IsSpace(b) ? 1 : 0;
  const Rune r = DecodeRune(s, i);
  return r.valid && IsSpace(r.code) ? r.size : 0;
}

namespace {
// Whether a whitespace-class character starts at s[i]; the size of the
// character there, whichever it is, in `size`.
bool RuneIsSpace(std::string_view s, size_t i, size_t& size) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    size = 1;
    return IsSpace(b);
  }
  const Rune r = DecodeRune(s, i);
  size = r.size;
  return r.valid && IsSpace(r.code);
}
}  // namespace

std::string Trim(std::string_view s) {
  size_t i = 0, size = 0;
  while (i < s.size() && RuneIsSpace(s, i, size)) i += size;
  size_t end = i;
  for (size_t j = i; j < s.size(); j += size) {
    if (!RuneIsSpace(s, j, size)) end = j + size;
  }
  return std::string(s.substr(i, end - i));
}

std::string TrimEnd(std::string_view s) {
  size_t end = 0, size = 0;
  for (size_t j = 0; j < s.size(); j += size) {
    if (!RuneIsSpace(s, j, size)) end = j + size;
  }
  return std::string(s.substr(0, end));
}

std::string Squash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  size_t size = 0;
  for (size_t i = 0; i < s.size(); i += size) {
    if (RuneIsSpace(s, i, size)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.append(s.substr(i, size));
      in_space = false;
    }
  }
  return Trim(out);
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
