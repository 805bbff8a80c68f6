// The wall clock the app reads for "now": time stamps in the log and the
// time of the user's last use.
#pragma once

#include <chrono>

namespace kst::mac::platform {

using Time = std::chrono::system_clock::time_point;

// The current time. Any thread.
Time Now();

}  // namespace kst::mac::platform
