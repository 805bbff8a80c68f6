// For tests whose fault shows as a hang (work that never runs, a thread
// stuck for good): they wait with a deadline, and when it passes they fail
// saying what they waited for and end the test program at once, since the
// runtime's end would wait for the stuck threads for ever.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "testkit/testkit.h"

namespace kst::task {

// What these tests wait for happens within milliseconds, even under the
// sanitizers on a busy machine.
inline constexpr std::chrono::milliseconds kHangLimit{10000};

// Returns once `condition` holds; when it does not within `limit`, fails
// the test saying that it waited for `what`, and ends the program.
inline void WaitOrEnd(const std::function<bool()>& condition,
                      const std::string& what,
                      std::chrono::milliseconds limit = kHangLimit) {
  if (testkit::WaitUntil(condition, limit)) return;
  ADD_FAILURE() << "waited " << limit.count() << " ms for " << what;
  std::fprintf(stderr, "ending the test program: it may never end\n");
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kst::task
