// A small client of the Dart VM service (JSON-RPC 2.0 over a WebSocket,
// on the debugger session of cdp.h): connect, find the isolate that runs
// Flutter, and evaluate an expression inside one of its libraries.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "bridge/decode.h"
#include "integrations/lib/cdp.h"

namespace kst::integrations::lib {

struct DartLibrary {
  std::string id;
  std::string uri;
  static auto Fields() {
    return std::tuple{bridge::Field("id", &DartLibrary::id),
                      bridge::Field("uri", &DartLibrary::uri)};
  }
};

// An isolate as getIsolate describes it.
struct Isolate {
  std::string id;
  std::vector<std::string> extension_rpcs;
  std::vector<DartLibrary> libraries;
  static auto Fields() {
    return std::tuple{bridge::Field("id", &Isolate::id),
                      bridge::Field("extensionRPCs", &Isolate::extension_rpcs),
                      bridge::Field("libraries", &Isolate::libraries)};
  }
};

// The WebSocket address of the VM service at `address` (http or ws,
// with or without a trailing slash or "/ws"): always ending in "/ws".
std::string WSURL(std::string_view address);

// A session on the VM service at `address`; `timeout` bounds connecting.
// Errors read "vm service connect timed out" or "vm service socket error".
Result<std::unique_ptr<Session>> VMSession(std::string_view address,
                                           std::chrono::milliseconds timeout);

// The first isolate that registered a Flutter service extension; none
// when no isolate did. Each call is bounded by `timeout`; a failed call
// is the error.
Result<std::optional<Isolate>> FlutterIsolate(
    Session& session, std::chrono::milliseconds timeout);

// `expression` evaluated in the isolate's library `library_uri`: the
// value's string form (fetched whole when the service cut it; empty for
// null). The app's compile or evaluation error is the error's text.
Result<std::string> EvaluateIn(Session& session, const Isolate& isolate,
                               std::string_view library_uri,
                               std::string_view expression,
                               std::chrono::milliseconds timeout);

}  // namespace kst::integrations::lib
