#include "base/heap.h"

#include <mutex>

#include "base/limits.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kst {

void ShareOneHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
    // Set here, neither bound moves any more: the C library would move
    // them with what is freed, and hand a large message's memory back
    // after each one. 32 MiB is the most it lets come from a heap rather
    // than from a mapping of its own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMaxLine));
#endif
  });
}

}  // namespace kst
