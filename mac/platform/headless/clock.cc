#include "mac/platform/clock.h"

#include <atomic>

#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// How far the world's clock is ahead of the real one, in milliseconds: set
// from the world's "now" on first use, moved on by AdvanceClock.
std::atomic<int64_t>& Offset() {
  static std::atomic<int64_t> offset = [] {
    auto world = headless::CurrentWorld();
    if (!world->now) return int64_t{0};
    auto real = std::chrono::duration_cast<milliseconds>(
        system_clock::now().time_since_epoch());
    return static_cast<int64_t>(*world->now) - real.count();
  }();
  return offset;
}

}  // namespace

platform::Time platform::Now() {
  return system_clock::now() + milliseconds(Offset().load());
}

void headless::AdvanceClock(milliseconds by) { Offset() += by.count(); }

}  // namespace kst::mac
