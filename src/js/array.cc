/*
 * Keeps a list of values in one heap block: a head with the holder count, length and capacity,
 * then the elements themselves. An array without room has no block, so code that may meet one
 * checks for null first. Growth goes through MoveTo, which replaces the block and so invalidates
 * iterators and element pointers.
 */
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "js/value.h"

namespace kst::js {

namespace {

static_assert(sizeof(internal::ArrayBlock) % alignof(Value) == 0,
              "elements follow the head at their own alignment");

internal::ArrayBlock* MakeBlock(size_t capacity) {
  // The largest capacity whose byte count still fits size_t; past it the sum below would wrap and
  // give too small a block.
  constexpr size_t kMax =
      (static_cast<size_t>(-1) - sizeof(internal::ArrayBlock)) / sizeof(Value);
  if (capacity > kMax) throw std::bad_array_new_length();
  void* room =
      ::operator new(sizeof(internal::ArrayBlock) + capacity * sizeof(Value));
  auto* block = new (room) internal::ArrayBlock;
  block->capacity = capacity;
  return block;
}

// Destroys what a block holds and frees it; its last holder's step.
void FreeBlock(internal::ArrayBlock* block) noexcept {
  Value* elements = reinterpret_cast<Value*>(block + 1);
  std::destroy(elements, elements + block->size);
  block->~ArrayBlock();
  ::operator delete(block);
}

}  // namespace

Array::Array(std::initializer_list<Value> values) {
  reserve(values.size());
  for (const Value& v : values) emplace_back(v);
}

Array::Array(size_t count) { resize(count); }

Array::Array(size_t count, const Value& value) { resize(count, value); }

Array::Array(const Array& other) {
  reserve(other.size());
  for (const Value& v : other) emplace_back(v);
}

Array& Array::operator=(const Array& other) {
  if (this != &other) {
    // The copy is made before anything changes, so a throw while copying leaves this array as it
    // was.
    Array copy(other);
    swap(copy);
  }
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  Array taken(std::move(other));
  swap(taken);
  return *this;
}

void Array::Release() noexcept {
  internal::ArrayBlock* block = std::exchange(block_, nullptr);
  // A count of one is this holder alone, and nobody can add to it without
  // a reference of their own: the atomic step is needed only when shared.
  if (block->refs.load(std::memory_order_acquire) == 1 ||
      block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FreeBlock(block);
  }
}

// At least doubles, so repeated appends rarely move: from capacity 8, a need for 9 makes 16, a
// need for 40 makes 40.
void Array::Grow(size_t count) { MoveTo(std::max(count, 2 * capacity())); }

// `capacity` must be no less than the current length; this is not checked here.
void Array::MoveTo(size_t capacity) {
  internal::ArrayBlock* moved = MakeBlock(capacity);
  if (block_ != nullptr) {
    // Only a holder of its own changes a block's length, so the old block
    // is this array's alone.
    Value* from = Elements(block_);
    Value* to = Elements(moved);
    for (size_t i = 0; i < block_->size; ++i) {
      std::construct_at(to + i, std::move(from[i]));
    }
    moved->size = block_->size;
    FreeBlock(block_);
  }
  block_ = moved;
}

// Exactly as much room as asked for, as a vector's reserve makes.
void Array::reserve(size_t count) {
  if (count > capacity()) MoveTo(count);
}

void Array::resize(size_t count) {
  if (count <= size()) {
    std::destroy(begin() + count, end());
    if (block_ != nullptr) block_->size = count;
    return;
  }
  // Here count is above zero and above the capacity of a missing block, so a block surely exists
  // afterwards.
  reserve(count);
  while (block_->size < count) {
    std::construct_at(Elements(block_) + block_->size);
    // Counted only once constructed, so a throw midway leaves a length that covers live elements
    // only.
    ++block_->size;
  }
}

void Array::resize(size_t count, const Value& value) {
  if (count <= size()) {
    resize(count);
    return;
  }
  const Value fill = value;  // `value` may be one of the elements
  reserve(count);
  while (block_->size < count) {
    std::construct_at(Elements(block_) + block_->size, fill);
    ++block_->size;
  }
}

void Array::clear() noexcept {
  if (block_ == nullptr) return;
  std::destroy(begin(), end());
  block_->size = 0;
}

void Array::pop_back() noexcept {
  std::destroy_at(end() - 1);
  --block_->size;
}

Array::iterator Array::insert(const_iterator at, Value value) {
  // Taken as a number first, since appending may replace the block that `at` points into.
  const size_t offset = static_cast<size_t>(at - begin());
  emplace_back(std::move(value));
  // Brings the appended value into place: X at offset 1 of [a, b, c] goes from [a, b, c, X] to [a,
  // X, b, c].
  std::rotate(begin() + offset, end() - 1, end());
  return begin() + offset;
}

Array::iterator Array::erase(const_iterator at) { return erase(at, at + 1); }

Array::iterator Array::erase(const_iterator first, const_iterator last) {
  const size_t offset = static_cast<size_t>(first - begin());
  const size_t count = static_cast<size_t>(last - first);
  // Also keeps an array without a block from reaching the length update below.
  if (count == 0) return begin() + offset;
  // Erasing offsets 1 and 2 of [a, b, c, d, e] moves d and e down, then destroys the last two
  // slots, leaving length 3.
  std::move(begin() + offset + count, end(), begin() + offset);
  std::destroy(end() - count, end());
  block_->size -= count;
  return begin() + offset;
}

void Array::OutOfRange(size_t i) const {
  throw std::out_of_range("js::Array::at: index " + std::to_string(i) +
                          " is past the length " + std::to_string(size()));
}

bool operator==(const Array& a, const Array& b) {
  // Lengths go first, as std::equal reads as many elements of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace kst::js
