#include "js/footprint.h"

#include <gtest/gtest.h>

#include <string>

#include "js/json.h"
#include "testkit/skip.h"

#if !defined(KST_SANITIZED) && defined(__GLIBC__)
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// What the heap gives the test program's allocations, counted as glibc
// lays out its chunks (the usable room and the size word before it), so
// that a value's footprint can be compared with what building it cost.
// A sanitizer brings an allocator of its own, which this would not count.
namespace {
std::atomic<long long> heap_held{0};

void* Take(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  heap_held.fetch_add(
      static_cast<long long>(malloc_usable_size(p) + sizeof(size_t)),
      std::memory_order_relaxed);
  return p;
}

void Give(void* p) noexcept {
  if (p == nullptr) return;
  heap_held.fetch_sub(
      static_cast<long long>(malloc_usable_size(p) + sizeof(size_t)),
      std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Take(n); }
void* operator new[](size_t n) { return Take(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept try {
  return Take(n);
} catch (...) {
  return nullptr;
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept try {
  return Take(n);
} catch (...) {
  return nullptr;
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
#define KST_COUNTS_HEAP 1
#endif

namespace kst::js {
namespace {

TEST(FootprintTest, CountsWhatIsHeldNotTheText) {
  struct Case {
    std::string json;
    size_t at_least;
    size_t at_most;
  };
  const std::string long_text(100000, 'x');
  std::string numbers = "[0";
  for (int i = 1; i < 100000; ++i) numbers += ",0";
  numbers += "]";
  const Case cases[] = {
      {"null", sizeof(Value), sizeof(Value)},
      {R"("short")", sizeof(Value), sizeof(Value)},
      {"\"" + long_text + "\"", 100000, 100000 + 2 * sizeof(Value) + 64},
      // 200 KB of text, held as 100 000 values.
      {numbers, 100000 * sizeof(Value), 3 * 100000 * sizeof(Value)},
      {R"({"k":"v","l":[1,2,{"m":null}]})", 3 * sizeof(Value) + 300, 1000},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.json);
    ASSERT_TRUE(v) << c.json.substr(0, 40);
    const size_t bytes = Footprint(*v);
    EXPECT_GE(bytes, c.at_least) << c.json.substr(0, 40);
    EXPECT_LE(bytes, c.at_most) << c.json.substr(0, 40);
  }
  // Deep nesting is walked without recursion.
  Value deep = Array{};
  for (int i = 0; i < 200000; ++i) deep = Array{std::move(deep)};
  EXPECT_GE(Footprint(deep), 200000 * sizeof(Value));
}

#if defined(KST_COUNTS_HEAP)
// A JSON array of `n` copies of `item`.
std::string ListOf(const std::string& item, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + "]";
}

// A JSON object of `n` members whose keys are `key_len` bytes long.
std::string WideObject(int n, size_t key_len, const std::string& value) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    std::string key = std::to_string(i);
    key.insert(0, key_len - key.size(), 'k');
    if (i > 0) out += ',';
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}
#endif

TEST(FootprintTest, MatchesWhatTheHeapGivesWithinAFifth) {
#if !defined(KST_COUNTS_HEAP)
  KST_SKIP_UNDER_SANITIZERS("counts glibc's heap, which a sanitizer replaces");
#else
  struct Case {
    const char* what;
    std::string json;
  };
  auto quoted = [](size_t n) { return "\"" + std::string(n, 'x') + "\""; };
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += "]";
  const Case cases[] = {
      // The strings a pick's attributes and styles are made of: up to 15
      // bytes stay in the string, from 16 on they take a block of their
      // own.
      {"short strings", ListOf(quoted(10), 20000)},
      {"strings of 16 bytes", ListOf(quoted(16), 20000)},
      {"strings of 23 bytes", ListOf(quoted(23), 20000)},
      {"strings of 40 bytes", ListOf(quoted(40), 20000)},
      {"long strings", ListOf(quoted(5000), 200)},
      {"a wide object, keys of 20 bytes", WideObject(9000, 20, "1")},
      {"a wide object, short keys and values", WideObject(9000, 6, "\"v\"")},
      {"many small objects", ListOf(R"({"tag":"div","x":1,"y":2})", 5000)},
      {"an object of medium members",
       ListOf(WideObject(12, 18, quoted(30)), 500)},
      {"deep arrays", deep},
      {"numbers", ListOf("3.25", 50000)},
      {"arrays of a few numbers", ListOf("[1,2,3]", 10000)},
  };
  for (const Case& c : cases) {
    const long long before = heap_held.load();
    Result<Value> v = Parse(c.json);
    const long long held = heap_held.load() - before;
    ASSERT_TRUE(v) << c.what;
    const double counted = static_cast<double>(Footprint(*v));
    EXPECT_GT(counted, 0.8 * static_cast<double>(held))
        << c.what << ": counted " << counted << ", the heap holds " << held;
    EXPECT_LT(counted, 1.2 * static_cast<double>(held))
        << c.what << ": counted " << counted << ", the heap holds " << held;
  }
#endif
}

}  // namespace
}  // namespace kst::js
