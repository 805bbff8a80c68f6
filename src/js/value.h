// Dynamic values with JavaScript semantics.
//
// Every hub message, JSON file and export-registry argument is held as a
// Value: undefined, null, boolean, number (double), string (bytes, UTF-8 by
// convention, invalid bytes carried as they are), array, or object. Objects
// are shared references to an ordered map (see Object); arrays are values
// (copying a Value that holds an array is cheap: the elements are shared
// until one side changes them).
//
// Nothing here is synchronised: values may be read from several threads
// only while nobody changes them.
//
// Accessors that hand out a reference do so only on a named value (an
// lvalue). On a temporary (`Read().Get(k)`, `for (e : Load().Entries())`)
// the reference would outlive what it points into, so there they return a
// copy (Get, AsObject, AsString, AsArray, Arr) or do not compile (Entries,
// MutableArray: name the temporary first).
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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
class Array;

struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
inline constexpr Null null{};
inline constexpr Undefined undefined{};

namespace internal {
// The head of an object's block: how many references hold it. Copies count
// up without ordering; the holder whose release takes the count to zero
// frees the block, after every other holder's last use of it (acq_rel).
struct ObjectHead {
  std::atomic<size_t> refs{1};
};
struct ObjectData;
void FreeObject(ObjectHead* head) noexcept;
}  // namespace internal
class Object;
namespace internal {
// A new empty object with room for `room` members in its own block.
Object NewObjectWithRoom(size_t room);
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
  // Where the object's block begins (null for a null reference): for a
  // writer to ask for it ahead of reading it.
  const void* Address() const { return head_; }

  // A new object of `members` set in order by the Set rule, as repeated
  // Set calls would make it, but allocated once. The members are moved
  // from.
  static Object FromMembers(std::span<std::pair<std::string, Value>> members);

 private:
  friend Object internal::NewObjectWithRoom(size_t room);
  friend class Value;
  // An object's members live in the block of its head, sized for them when
  // it is made (a parsed object, a clone), so that one allocation holds
  // both; members set beyond that room move to a block of their own.
  internal::ObjectData* data() const;
  internal::ObjectHead* head_ = nullptr;
};

namespace internal {
// The head of an array's block, followed by room for `capacity` elements of
// which the first `size` are made. Shared as an object's block is (see
// ObjectHead); only a Value shares one.
struct ArrayBlock {
  std::atomic<size_t> refs{1};
  size_t size = 0;
  size_t capacity = 0;
};
class SharedArray;
}  // namespace internal

// A list of values, used as std::vector<Value> is: an Array of its own is
// a value, and copying it copies the elements. Its elements live in one
// block together with their count, so that a Value holding an array, which
// shares that block, costs one allocation, and an empty array none.
//
// Iterators are pointers; as with a vector, a change to the length may
// move the elements, which invalidates them.
class Array {
 public:
  using value_type = Value;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using pointer = Value*;
  using const_pointer = const Value*;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Array() noexcept = default;
  Array(std::initializer_list<Value> values);
  explicit Array(size_t count);
  Array(size_t count, const Value& value);
  template <std::input_iterator It, std::sentinel_for<It> End>
  Array(It first, End last);
  Array(const Array& other);
  Array(Array&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)) {}
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array() {
    if (block_ != nullptr) Release();
  }

  size_t size() const noexcept { return block_ ? block_->size : 0; }
  size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
  bool empty() const noexcept { return size() == 0; }
  Value* data() noexcept { return block_ ? Elements(block_) : nullptr; }
  const Value* data() const noexcept {
    return block_ ? Elements(block_) : nullptr;
  }
  iterator begin() noexcept { return data(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator cbegin() const noexcept { return data(); }
  iterator end() noexcept;
  const_iterator end() const noexcept;
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept;
  const_reverse_iterator rbegin() const noexcept;
  reverse_iterator rend() noexcept;
  const_reverse_iterator rend() const noexcept;
  Value& operator[](size_t i) noexcept;
  const Value& operator[](size_t i) const noexcept;
  // As a vector's: std::out_of_range when `i` is past the end.
  Value& at(size_t i);
  const Value& at(size_t i) const;
  Value& front() noexcept { return (*this)[0]; }
  const Value& front() const noexcept { return (*this)[0]; }
  Value& back() noexcept { return (*this)[size() - 1]; }
  const Value& back() const noexcept { return (*this)[size() - 1]; }

  void reserve(size_t count);
  void resize(size_t count);
  void resize(size_t count, const Value& value);
  void clear() noexcept;
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void push_back(const Value& value);
  void push_back(Value&& value);
  void pop_back() noexcept;
  iterator insert(const_iterator at, Value value);
  template <std::input_iterator It, std::sentinel_for<It> End>
  iterator insert(const_iterator at, It first, End last);
  iterator erase(const_iterator at);
  iterator erase(const_iterator first, const_iterator last);
  void swap(Array& other) noexcept { std::swap(block_, other.block_); }

  friend bool operator==(const Array& a, const Array& b);

 protected:
  friend class internal::SharedArray;
  static Value* Elements(internal::ArrayBlock* block) noexcept {
    return reinterpret_cast<Value*>(block + 1);
  }
  static const Value* Elements(const internal::ArrayBlock* block) noexcept {
    return reinterpret_cast<const Value*>(block + 1);
  }
  // Moves the elements to a block with room for at least `count`, and
  // more as the length grows, so that appending costs little on average.
  void Grow(size_t count);
  // Moves the elements to a block with room for exactly `capacity`.
  void MoveTo(size_t capacity);
  [[noreturn]] void OutOfRange(size_t i) const;
  // Lets go of the block: the last holder destroys the elements and frees
  // it.
  void Release() noexcept;

  internal::ArrayBlock* block_ = nullptr;
};

namespace internal {
// The form a Value holds an array in: copies share the block (counted as
// an object's are); MutableArray unshares it before a change.
class SharedArray : public Array {
 public:
  explicit SharedArray(Array&& elements) noexcept
      : Array(std::move(elements)) {}
  SharedArray(const SharedArray& other) noexcept : Array() {
    block_ = other.block_;
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedArray(SharedArray&& other) noexcept = default;
  SharedArray& operator=(const SharedArray& other) noexcept {
    SharedArray copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedArray& operator=(SharedArray&& other) noexcept {
    SharedArray taken(std::move(other));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~SharedArray() = default;

  bool HoldsBlock() const noexcept { return block_ != nullptr; }
  // Whether another holder shares the block, so a change must copy it.
  bool Shared() const noexcept {
    return block_ != nullptr &&
           block_->refs.load(std::memory_order_acquire) > 1;
  }
};
}  // namespace internal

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
  Value(Array a) : v_(internal::SharedArray(std::move(a))) {}
  Value(Object o) : v_(std::move(o)) {}
  // A list of strings becomes an array of strings.
  Value(const std::vector<std::string>& list);
  // An unordered map becomes a new object whose keys are inserted in
  // ascending byte order.
  Value(const std::unordered_map<std::string, Value>& map);
  Value(const std::map<std::string, Value>& map);

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Letting the standard destructors free a nested value would recurse once
  // per level, and a parsed message may nest thousands deep: containers are
  // taken apart on a work list instead, so freeing needs a fixed amount of
  // stack.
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

  // The elements of an array for changing them in place; unshares them
  // first. REQUIRES: IsArray().
  Array& MutableArray() &;
  Array& MutableArray() && = delete;

  // Deep structural equality: same kind, equal primitives (NaN is unequal
  // to itself, 0 equals -0), equal elements, and objects with the same
  // members in the same insertion order. For tests and change detection.
  friend bool operator==(const Value& a, const Value& b);

 private:
  static constexpr size_t kFirstContainer = 5;  // the array alternative

  // Lets go of this value's reference to its container. Within another
  // release on this thread, the reference waits on that release's work
  // list; otherwise this one frees it and then the list, one at a time.
  void ReleaseContainer() noexcept;
  // Whether this container value holds a reference (a moved-from one holds
  // none).
  bool HoldsContainer() const noexcept {
    if (const auto* a = std::get_if<internal::SharedArray>(&v_)) {
      return a->HoldsBlock();
    }
    return std::get_if<Object>(&v_)->head_ != nullptr;
  }

  std::variant<Undefined, Null, bool, double, std::string,
               internal::SharedArray, Object>
      v_;
};

// ---- Array's members that need Value whole ----

inline Array::iterator Array::end() noexcept { return data() + size(); }
inline Array::const_iterator Array::end() const noexcept {
  return data() + size();
}
// Made only here: an iterator over Value asked about while Value is
// incomplete would be judged no iterator for the rest of the program.
inline Array::reverse_iterator Array::rbegin() noexcept {
  return reverse_iterator(end());
}
inline Array::const_reverse_iterator Array::rbegin() const noexcept {
  return const_reverse_iterator(end());
}
inline Array::reverse_iterator Array::rend() noexcept {
  return reverse_iterator(begin());
}
inline Array::const_reverse_iterator Array::rend() const noexcept {
  return const_reverse_iterator(begin());
}
inline Value& Array::operator[](size_t i) noexcept { return data()[i]; }
inline const Value& Array::operator[](size_t i) const noexcept {
  return data()[i];
}
inline Value& Array::at(size_t i) {
  if (i >= size()) OutOfRange(i);
  return data()[i];
}
inline const Value& Array::at(size_t i) const {
  if (i >= size()) OutOfRange(i);
  return data()[i];
}

template <std::input_iterator It, std::sentinel_for<It> End>
Array::Array(It first, End last) {
  // A move_iterator counts as an input iterator only, yet knows its
  // distance: either way the room is made once.
  if constexpr (std::sized_sentinel_for<End, It>) {
    reserve(static_cast<size_t>(last - first));
  } else if constexpr (std::forward_iterator<It>) {
    reserve(static_cast<size_t>(std::ranges::distance(first, last)));
  }
  for (; first != last; ++first) emplace_back(*first);
}

template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  if (size() == capacity()) {
    // Made before the elements move: an argument may be one of them.
    Value made(std::forward<Args>(args)...);
    Grow(size() + 1);
    Value* at = std::construct_at(end(), std::move(made));
    ++block_->size;
    return *at;
  }
  Value* at = std::construct_at(end(), std::forward<Args>(args)...);
  ++block_->size;
  return *at;
}

inline void Array::push_back(const Value& value) { emplace_back(value); }
inline void Array::push_back(Value&& value) { emplace_back(std::move(value)); }

// As std::erase_if on a vector: removes the elements `pred` holds for and
// says how many went.
template <class Pred>
size_t erase_if(Array& a, Pred pred) {
  const auto kept = std::remove_if(a.begin(), a.end(), pred);
  const size_t removed = static_cast<size_t>(a.end() - kept);
  a.erase(kept, a.end());
  return removed;
}

template <std::input_iterator It, std::sentinel_for<It> End>
Array::iterator Array::insert(const_iterator at, It first, End last) {
  const size_t offset = static_cast<size_t>(at - begin());
  const size_t before = size();
  for (; first != last; ++first) emplace_back(*first);
  std::rotate(begin() + offset, begin() + before, end());
  return begin() + offset;
}

// A new empty object, with room for kNewObjectRoom members in its own
// block before they move to a block of their own.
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

// Lengths and cuts in UTF-16 code units. Each code point above U+FFFF
// counts 2, every other code point 1, each invalid UTF-8 byte 1.
int64_t Len(std::string_view s);
// String.prototype.slice in UTF-16 units; a cut inside a surrogate pair
// and invalid bytes come out as U+FFFD.
std::string Slice(std::string_view s, int64_t start);
std::string Slice(std::string_view s, int64_t start, int64_t end);
// Backward search in UTF-16 units; -1 when nothing matches or from < 0.
int64_t LastIndexOf(std::string_view s, std::string_view search, int64_t from);

// Trimming with the JavaScript whitespace class.
std::string Trim(std::string_view s);
std::string TrimEnd(std::string_view s);
// Every run of whitespace becomes one space, then Trim.
std::string Squash(std::string_view s);

// Whether `key` is the canonical decimal text of an integer from 0 to
// 2^32 - 2.
bool IsIndex(std::string_view key);

// Whether the code point is in the JavaScript whitespace class.
bool IsSpace(char32_t c);
// The size in bytes of the whitespace-class character that starts at
// s[i]; 0 when another character starts there, or i is past the end.
size_t SpaceAt(std::string_view s, size_t i);

}  // namespace kst::js
