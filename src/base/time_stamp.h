// The one written form of a moment that people and files share: UTC, ISO
// 8601, with milliseconds (2026-03-01T09:05:07.040Z).
#pragma once

#include <chrono>
#include <string>

namespace kst {

// `t` in UTC with milliseconds truncated; always 24 characters for the
// years 0 to 9999.
std::string TimeStamp(std::chrono::system_clock::time_point t);

}  // namespace kst
