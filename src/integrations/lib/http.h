// Fetching a local debug or development endpoint of a picked app (a
// DevTools port, a packager, a dev server's source maps).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "bridge/decode.h"
#include "http/client.h"
#include "js/value.h"

namespace kst::integrations::lib {

// One GET of `url`, `timeout` bounding the whole exchange (redirects
// followed, up to 10). Any status comes back as it is; none when nothing
// (or only part of an answer) arrived, or the body is over 4 MiB. Blocks
// up to `timeout`.
std::optional<http::Response> GetText(std::string_view url,
                                      std::chrono::milliseconds timeout);

// The JSON body of a GetText answer of status 200; none for another
// status, no answer, or a body that is not JSON.
std::optional<js::Value> GetJSONValue(std::string_view url,
                                      std::chrono::milliseconds timeout);

// GetJSONValue read into `out` (members it does not know are ignored);
// true exactly when the value could be read whole. `out` may be partly
// filled when false.
template <class T>
bool GetJSON(std::string_view url, std::chrono::milliseconds timeout, T& out) {
  std::optional<js::Value> v = GetJSONValue(url, timeout);
  return v && bridge::Decode(*v, out).empty();
}

}  // namespace kst::integrations::lib
