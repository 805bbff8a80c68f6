/*
 * Polls against the steady clock, so a change of the system time does not move the deadline.
 */
#include "testing/wait.h"

#include <thread>

namespace kst::testing {

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so a limit of zero still checks once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kst::testing
