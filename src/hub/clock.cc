/*
 * Reads the system clock, so stamps can step back when it is adjusted.
 */
#include "hub/clock.h"

#include <chrono>

namespace kst::hub {

double Now() {
  using namespace std::chrono;
  return static_cast<double>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch())
          .count());
}

}  // namespace kst::hub
