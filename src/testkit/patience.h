#ifndef KST_TESTKIT_PATIENCE_H_
#define KST_TESTKIT_PATIENCE_H_

#include <chrono>

namespace kst::testkit {

// How long a test waits for something that should happen. A passing test
// waits only as long as the event takes, so the bound costs nothing there;
// it is long because the suite also runs on a busy 2-core machine and
// under the sanitizers, where a browser's start or a page's script can
// take many times its usual second. A wait for something that should NOT
// happen names its own short limit instead.
inline constexpr std::chrono::seconds kPatience{60};

// How long a test waits for what happens within milliseconds even on such
// a machine (a task, an answer on a socket, a timer of a few
// milliseconds), so that a fault that loses it fails the test within
// seconds rather than after kPatience.
inline constexpr std::chrono::milliseconds kSoon{5000};

}  // namespace kst::testkit

#endif  // KST_TESTKIT_PATIENCE_H_
