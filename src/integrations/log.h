// How the integrations write to the hub log.
#pragma once

#include <functional>
#include <string_view>

namespace kst::integrations {

// Writes one hub log line of the given words (the hub adds the time).
using LogFn = std::function<void(std::string_view words)>;

}  // namespace kst::integrations
