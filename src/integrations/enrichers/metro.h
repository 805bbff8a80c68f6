// Metro, the React Native packager, as a debugging endpoint: finding the
// packagers that run on this machine, the JavaScript runtimes connected to
// them, and bringing bundle positions back to source files through their
// symbolication.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "bridge/decode.h"
#include "http/client.h"
#include "integrations/lib/cdp.h"
#include "integrations/lib/sources/react_source.h"

namespace kst::integrations {

// A packager that answers: its port, and the project it serves (null
// when it does not say).
struct Metro {
  int port = 0;
  std::optional<std::string> root;
  static auto Fields() {
    return std::tuple{bridge::Field("port", &Metro::port),
                      bridge::Field("root", &Metro::root)};
  }
};

// One debuggable JavaScript runtime behind a packager.
struct RNTarget {
  std::string title;
  std::optional<std::string> app;     // the application id
  std::optional<std::string> device;  // the device's name
  std::optional<std::string> vm;      // the JavaScript engine
  // The debugger's WebSocket address: never written out, so it stays
  // inside this process.
  std::string ws;
  int port = 0;                     // the packager's; left out when 0
  std::optional<std::string> root;  // the packager's; left out when null
  static auto Fields() {
    using bridge::Omit;
    return std::tuple{bridge::Field("title", &RNTarget::title),
                      bridge::Field("app", &RNTarget::app),
                      bridge::Field("device", &RNTarget::device),
                      bridge::Field("vm", &RNTarget::vm),
                      bridge::Field("port", &RNTarget::port, Omit::kEmpty),
                      bridge::Field("root", &RNTarget::root, Omit::kEmpty)};
  }
};

// The ports searched for a packager, in order: 8081, 8082, 19000, 19001.
const std::vector<int>& MetroPorts();

// The packagers that answer on 127.0.0.1 at `ports`, in the order of the
// ports whatever order the answers come in. All ports are asked at once,
// each for at most 350 ms. Blocks.
std::vector<Metro> FindMetros(std::span<const int> ports);

// The packager of one status answer: status 200 with
// "packager-status:running" in its body. The port is left 0 for the
// caller.
std::optional<Metro> ParseStatus(const http::Response& response);

// The runtimes of a debug target list, their packager left unset.
std::vector<RNTarget> ParseTargets(const std::vector<lib::DebugTarget>& list);

// The runtimes of every packager of `metros`, joined in the packagers'
// order; a packager whose list cannot be read adds none. All are asked at
// once, each for at most 900 ms. Blocks.
std::vector<RNTarget> AllTargets(const std::vector<Metro>& metros);

// The source places of `frames` through the packager on `port`, one entry
// per frame (none where the packager knows no file). Fails when nothing
// arrives within 1.5 s or the answer does not read; its status is not
// looked at. Blocks.
Result<std::vector<std::optional<lib::Place>>> Symbolicate(
    int port, const std::vector<lib::Frame>& frames);

}  // namespace kst::integrations
