#include "base/heap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/subprocess.h"
#include "testkit/skip.h"

namespace kst {
namespace {

// Where the buffers go, so that the compiler keeps them.
char* volatile sink = nullptr;

#if defined(RUSAGE_THREAD)
// Makes a buffer of `size` bytes, writes all of it and frees it; the page
// faults this thread took meanwhile.
long FaultsOfABuffer(size_t size) {
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  char* p = static_cast<char*>(std::malloc(size));
  std::memset(p, 1, size);
  sink = p;
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  std::free(sink);
  return after.ru_minflt - before.ru_minflt;
}
#endif

// A process of its own, whose heap no other test has shaped: the settings
// first, as a hub makes them, then a large message's buffers on one thread
// and the next one's on another, as a hub's runners hand its work on.
TEST(HelperProcess, FreedOnOneThreadTakenOnAnother) {
#if defined(RUSAGE_THREAD)
  ShareOneHeap();
  constexpr size_t kSize = size_t{8} << 20;
  long first = -1;
  long second = -1;
  std::thread([&] { first = FaultsOfABuffer(kSize); }).join();
  std::thread([&] { second = FaultsOfABuffer(kSize); }).join();
  std::printf("page faults: %ld, then %ld, of %zu pages\n", first, second,
              kSize / 4096);
  // The second takes the pages the first gave back, not new ones.
  EXPECT_LT(second, static_cast<long>(kSize / 4096 / 16));
#endif
}

TEST(ShareOneHeapTest, WhatOneThreadFreesAnotherTakesWithoutNewPages) {
#if defined(KST_SANITIZED)
  KST_SKIP_UNDER_SANITIZERS(
      "a sanitizer's allocator takes the place of the C library's");
#endif
#if !defined(__GLIBC__) || !defined(RUSAGE_THREAD)
  KST_SKIP("no settings of the C library's heap to test here");
#else
  std::error_code error;
  RunOptions run;
  run.argv = {std::filesystem::read_symlink("/proc/self/exe", error).string(),
              "--gtest_filter=HelperProcess.FreedOnOneThreadTakenOnAnother",
              "--gtest_color=no"};
  const Result<ProcessResult> ran = RunProcess(run);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 0) << ran->out;
  EXPECT_NE(ran->out.find("[       OK ] HelperProcess."), std::string::npos)
      << ran->out;
#endif
}

}  // namespace
}  // namespace kst
