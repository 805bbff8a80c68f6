// Requests to the share server. A Client is one set of request settings;
// it keeps no state, and every call blocks its thread for the whole
// exchange (the hub makes them with its lock given up).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "share/deinline.h"

namespace kst::share {

// Bytes sent as they are, with `type` as Content-Type when not empty.
struct RawBody {
  std::string bytes;
  std::string type;
};

// No body, a value sent as JSON, or raw bytes.
using Body = std::variant<std::monostate, js::Value, RawBody>;

// The outcome of UploadAll: how many went up, and the first failure.
struct Uploaded {
  int count = 0;
  std::optional<Error> error;
};

struct Client {
  std::string server;  // the base address, without a trailing "/"
  std::string key;     // sent as "Authorization: Bearer <key>", even empty
  std::chrono::milliseconds timeout{0};  // of each exchange; zero: none

  // One request to server + path; redirects are followed (the key goes
  // only to the server's own origin). A 2xx answer gives its body parsed
  // (undefined when it is not JSON); any other status the server's error
  // (NewError). No answer: "can't reach the share server at <server>
  // (<cause>)", the cause being ECONNREFUSED, ECONNRESET, ENOTFOUND or
  // "fetch failed".
  Result<js::Value> Call(std::string_view method, std::string_view path,
                         const Body& body = {}) const;

  // PUTs to /v1/assets/<hash> each asset of `assets` whose hash `wanted`
  // (a list; entries taken as text, each once, unknown ones skipped)
  // names, at most four at a time, each on a thread of its own. After each
  // success `progress(done, total)` runs, one call at a time, in order of
  // `done`, on an upload thread that holds the work lock: it must not
  // wait for the uploads. The first failure stops further uploads; those
  // under way finish and count when they succeed.
  Uploaded UploadAll(const std::vector<Asset>& assets, const js::Value& wanted,
                     const std::function<void(int, int)>& progress) const;
};

}  // namespace kst::share
