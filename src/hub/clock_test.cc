/*
 * Checks Now() against a second reading of the system clock; the tolerance of 1000 ms allows for
 * the time between the two.
 */
#include "hub/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace kst::hub {
namespace {

using namespace std::chrono;

TEST(Now, WholeMillisecondsOfTheWallClock) {
  const double now = Now();
  const double clock = static_cast<double>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch())
          .count());
  EXPECT_EQ(now, std::floor(now));
  EXPECT_NEAR(now, clock, 1000);
}

}  // namespace
}  // namespace kst::hub
