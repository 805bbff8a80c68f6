// Waiting for a condition in a test without guessing at sleeps.
#pragma once

#include <chrono>
#include <functional>

namespace kst::testing {

// Polls `condition` every few milliseconds until it holds (true) or
// `limit` has passed (false).
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kst::testing
