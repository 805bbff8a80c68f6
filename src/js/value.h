// Dynamic values with JavaScript semantics.
//
// Every hub message, JSON file and export-registry argument is held as a
// Value: undefined, null, boolean, number (double), string (bytes, UTF-8 by
// convention, invalid bytes carried as they are), array, or object.
//
// What a copy shares. A copy of a Value that holds an object shares that
// object, as in JavaScript: a change made through one copy (Set, Delete,
// Take) is seen through every other, and Clone() is the only way to get an
// object of one's own. A copy of a Value that holds an array does not share
// it: arrays are values here, unlike in JavaScript, and nothing changes an
// array inside a Value in place. To change one, copy its elements out
// (AsArray()), change the copy and assign it back; other copies keep what
// they had. (The elements of the copies are shared in memory, which only
// makes copying cheap.) An array's elements that are objects are the same
// objects in every copy, as a JavaScript array of objects copied element by
// element would hold them.
//
// The string helpers (lengths and cuts in UTF-16 units, trimming) are in
// js/strings.h.
//
// Nothing here is synchronised: values may be read from several threads
// only while nobody changes them.
//
// Accessors that hand out a reference do so only on a named value (an
// lvalue). On a temporary (`Read().Get(k)`, `for (e : Load().Entries())`)
// the reference would outlive what it points into, so there they return a
// copy (Get, AsObject, AsString, AsArray, Arr) or do not compile (Entries:
// name the temporary first).
//
// A value may be assigned a part of itself (`cur = cur.AsObject().Get(k)`,
// walking down a tree): the part is copied before what held it is let go.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kst::js {

class Value;
class Object;

// A list of values: an Array of its own is a std::vector. A Value holds its
// array shared and never changes it (see the top of this file).
using Array = std::vector<Value>;

struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
inline constexpr Null null{};
inline constexpr Undefined undefined{};

namespace internal {
// The head of an object's data: how many references hold it. Copies count
// up without ordering; the holder whose release takes the count to zero
// frees the object, after every other holder's last use of it (acq_rel).
struct ObjectHead {
  std::atomic<size_t> refs{1};
};
struct ObjectData;
void FreeObject(ObjectHead* head) noexcept;
}  // namespace internal
class Object;
namespace internal {
// A new empty object with room for `room` members.
Object NewObjectWithRoom(size_t room);
// The blocks an object holds: its head, room for members and slots of its
// index (js::Footprint counts them). Zero for a null reference.
struct ObjectRoom {
  size_t head = 0;
  size_t members = 0;
  size_t index_slots = 0;
};
ObjectRoom RoomOf(const Object& o);
}  // namespace internal

// A reference to an ordered object, or a null reference. Copies share the
// same object: a change through one is seen through all; Clone() is the
// only copy. Keys keep their insertion order; Keys() lists them in
// JavaScript property order (array-index keys first, ascending).
//
// A default-constructed Object is a null reference: Get gives undefined,
// Len 0, Has false, Delete does nothing, Keys is empty. Set on a null
// reference is a programming error that stops the process; make objects
// with NewObject().
class Object {
 public:
  Object() = default;
  Object(std::nullptr_t) {}
  Object(const Object& other) noexcept : head_(other.head_) {
    if (head_ != nullptr) head_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Object(Object&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)) {}
  Object& operator=(const Object& other) noexcept {
    Object copy(other);
    std::swap(head_, copy.head_);
    return *this;
  }
  Object& operator=(Object&& other) noexcept {
    Object taken(std::move(other));
    std::swap(head_, taken.head_);
    return *this;
  }
  ~Object() {
    if (head_ != nullptr &&
        head_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      internal::FreeObject(head_);
    }
  }

  explicit operator bool() const { return head_ != nullptr; }
  bool IsNull() const { return head_ == nullptr; }

  // Appends a new key or replaces the value of an existing one in place.
  void Set(std::string_view key, Value value);
  // The value of `key`; undefined when it is missing or this is null. The
  // reference stays valid until the object is changed. On a temporary
  // object, a copy.
  const Value& Get(std::string_view key) const&;
  Value Get(std::string_view key) const&&;
  bool Has(std::string_view key) const;
  void Delete(std::string_view key);
  // Removes `key` and hands its value over, moved rather than copied (a
  // screenshot's text stays where it is); undefined when it is missing.
  Value Take(std::string_view key);
  int64_t Len() const;
  // The keys in JavaScript property order, as a fresh list.
  std::vector<std::string> Keys() const;
  // A shallow copy whose key list is taken in Keys() order. A null
  // reference clones to a new empty object.
  Object Clone() const;

  // The members in insertion order (not property order). Empty for null.
  // Valid until the object is changed.
  std::span<const std::pair<std::string, Value>> Entries() const&;
  std::span<const std::pair<std::string, Value>> Entries() const&& = delete;
  // Whether any key is an array index (so Keys() differs from insertion
  // order only when this is true).
  bool HasIndexKeys() const;

  // The compact JSON text of the object.
  std::string MarshalJSON() const;

  // Reads `bytes` as ParseObject does and, on success, takes over the parsed
  // object's members (a null reference becomes the parsed object). On
  // failure nothing changes and the error text is returned; empty on
  // success.
  std::string UnmarshalJSON(std::string_view bytes);

  // Reference identity.
  bool SameAs(const Object& other) const { return head_ == other.head_; }
  // Whether this is the object's only reference, so that nobody else sees
  // what is taken from it. False for a null reference.
  bool Unshared() const {
    return head_ != nullptr && head_->refs.load(std::memory_order_acquire) == 1;
  }
  // A new object of `members` set in order by the Set rule, as repeated
  // Set calls would make it, but with room made once. The members are
  // moved from.
  static Object FromMembers(std::span<std::pair<std::string, Value>> members);

 private:
  friend Object internal::NewObjectWithRoom(size_t room);
  friend internal::ObjectRoom internal::RoomOf(const Object& o);
  friend class Value;
  internal::ObjectData* data() const;
  internal::ObjectHead* head_ = nullptr;
};

class Value {
 public:
  enum class Kind : uint8_t {
    kUndefined,
    kNull,
    kBoolean,
    kNumber,
    kString,
    kArray,
    kObject,
  };

  Value() = default;
  Value(Undefined) {}
  Value(Null) : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  // Machine integers become numbers (doubles), as JSON output would write
  // them.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(static_cast<double>(i)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a)
      : v_(std::in_place_type<SharedArray>,
           a.empty() ? nullptr : std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v_(std::move(o)) {}
  // A list of strings becomes an array of strings.
  Value(const std::vector<std::string>& list);
  // An unordered map becomes a new object whose keys are inserted in
  // ascending byte order.
  Value(const std::unordered_map<std::string, Value>& map);
  Value(const std::map<std::string, Value>& map);

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  // `other` may lie within what this value holds now (a member of its
  // object, an element of its array), which the assignment may free: it is
  // taken into a value of its own first. (The standard variant frees the
  // old alternative before it copies the new one in when the kinds
  // differ.)
  Value& operator=(const Value& other) { return *this = Value(other); }
  Value& operator=(Value&& other) noexcept {
    Value taken(std::move(other));
    v_ = std::move(taken.v_);
    return *this;
  }
  // Letting the standard destructors free a nested value would recurse once
  // per level, and a parsed message may nest thousands deep: nested
  // containers are let go from a work list instead, so freeing needs a
  // fixed amount of stack.
  ~Value() {
    if (v_.index() >= kFirstContainer && HoldsContainer()) ReleaseContainer();
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsUndefined() const { return kind() == Kind::kUndefined; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBoolean; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Typed reads that never fail: a value of another kind reads as false,
  // 0, the empty string, the empty array or a null object reference (as a
  // type assertion whose failure is ignored). On a temporary value, copies.
  bool AsBool() const;
  double AsNumber() const;
  const std::string& AsString() const&;
  std::string AsString() const&&;
  const Array& AsArray() const&;
  Array AsArray() const&&;
  const Object& AsObject() const&;
  Object AsObject() const&&;

  // Deep structural equality: same kind, equal primitives (NaN is unequal
  // to itself, 0 equals -0), equal elements, and objects with the same
  // members in the same insertion order. For tests and change detection.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // An array's elements, shared by copies of the value and never changed
  // once made (so a copy cannot see a change made through another); null
  // for an empty array (and a moved-from one).
  using SharedArray = std::shared_ptr<const Array>;
  static constexpr size_t kFirstContainer = 5;  // the array alternative

  // Lets go of this value's reference to its container. Within another
  // release on this thread, the reference waits on that release's work
  // list; otherwise this one lets it go and then the list, one at a time.
  void ReleaseContainer() noexcept;
  // Whether this container value holds a reference.
  bool HoldsContainer() const noexcept {
    if (const auto* a = std::get_if<SharedArray>(&v_)) return *a != nullptr;
    return std::get_if<Object>(&v_)->head_ != nullptr;
  }

  std::variant<Undefined, Null, bool, double, std::string, SharedArray, Object>
      v_;
};

// A new empty object, with room for kNewObjectRoom members before its
// list of them must grow.
inline constexpr size_t kNewObjectRoom = 4;
Object NewObject();

namespace internal {
inline void SetPairs(Object&) {}
inline void SetPairs(Object&, std::string_view) {}  // a last lone key
template <class V, class... Rest>
void SetPairs(Object& o, std::string_view key, V&& value, Rest&&... rest) {
  o.Set(key, Value(std::forward<V>(value)));
  SetPairs(o, std::forward<Rest>(rest)...);
}
}  // namespace internal

// NewObject("a", 1, "b", "x"): an object from alternating keys and values,
// set in argument order. A repeated key keeps its first place and takes its
// last value; a last key without a value is ignored. Keys must be strings
// (enforced at compile time).
template <class K, class... Rest>
Object NewObject(K&& key, Rest&&... rest) {
  Object o = internal::NewObjectWithRoom((sizeof...(Rest) + 2) / 2);
  internal::SetPairs(o, std::forward<K>(key), std::forward<Rest>(rest)...);
  return o;
}

// v's object when v is of the object kind, else a null reference.
Object Obj(const Value& v);
// v's elements when v is an array, else an empty list.
const Array& Arr(const Value& v);
Array Arr(const Value&& v);

// Walks a key path through objects; undefined as soon as a step is not an
// object. With no keys, v itself. From a temporary, a copy.
const Value& Get(const Value& v);
// A shared undefined value, for functions that return a reference.
const Value& UndefinedValue();
template <class... Keys>
const Value& Get(const Value& v, std::string_view key, Keys&&... rest) {
  if (!v.IsObject()) return UndefinedValue();
  const Value& next = v.AsObject().Get(key);
  return Get(next, std::forward<Keys>(rest)...);
}
template <class... Keys>
Value Get(const Value&& v, Keys&&... keys) {
  return Get(v, std::forward<Keys>(keys)...);
}

bool Nullish(const Value& v);
bool Truthy(const Value& v);

// The first truthy argument, else the last one.
Value Or(std::initializer_list<Value> values);
template <class... Vs>
Value Or(const Value& first, const Vs&... rest) {
  return Or({first, Value(rest)...});
}

// JavaScript String(v).
std::string Str(const Value& v);
// JavaScript Number(v).
double Number(const Value& v);
// Number(v) of a string.
double Number(std::string_view s);

// Whether `key` is the canonical decimal text of an integer from 0 to
// 2^32 - 2.
bool IsIndex(std::string_view key);

}  // namespace kst::js
