// Where a React component was written: React up to 18 keeps the file,
// line and column on each fiber (`_debugSource`), React 19 an error stack
// captured where the element was made (`_debugStack`). The probes that run
// inside a page or an app gather these as candidates, nearest to the
// picked element first (kCollectSources); this turns them into one place
// in the project, skipping frames of React itself, of dependencies and of
// the engine, and bringing generated positions back to the source through
// source maps or the caller's symbolication.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bridge/decode.h"

namespace kst::integrations::lib {

// One source candidate: a file position or a stack.
struct Source {
  std::optional<std::string> name;  // the component that rendered it
  std::string file;
  std::optional<double> line;
  std::optional<double> column;
  std::string stack;
  static auto Fields() {
    using bridge::Omit;
    return std::tuple{bridge::Field("name", &Source::name),
                      bridge::Field("file", &Source::file, Omit::kEmpty),
                      bridge::Field("line", &Source::line, Omit::kEmpty),
                      bridge::Field("column", &Source::column, Omit::kEmpty),
                      bridge::Field("stack", &Source::stack, Omit::kEmpty)};
  }
};

// One parsed stack line.
struct Frame {
  std::optional<std::string> fn;
  std::string url;
  int64_t line = 0;
  int64_t column = 0;
  static auto Fields() {
    return std::tuple{bridge::Field("fn", &Frame::fn),
                      bridge::Field("url", &Frame::url),
                      bridge::Field("line", &Frame::line),
                      bridge::Field("column", &Frame::column)};
  }
};

struct Place {
  std::string file;
  std::optional<double> line;
  std::optional<double> column;
  static auto Fields() {
    return std::tuple{bridge::Field("file", &Place::file),
                      bridge::Field("line", &Place::line),
                      bridge::Field("column", &Place::column)};
  }
};

// A component's resolved source.
struct ReactSrc {
  std::string file;
  std::optional<double> line;
  std::optional<double> column;
  std::optional<std::string> component;
  static auto Fields() {
    return std::tuple{bridge::Field("file", &ReactSrc::file),
                      bridge::Field("line", &ReactSrc::line),
                      bridge::Field("column", &ReactSrc::column),
                      bridge::Field("component", &ReactSrc::component)};
  }
};

// Whose stacks are resolved. A browser page writes its stacks itself, so
// for its picks only frames at http(s) and webpack-internal addresses
// count, and no local file is read on their say-so (no map beside a
// file: address, nothing a stripped webpack-internal name points at). An
// app on this machine (Electron) runs from local files, which it may name.
enum class FrameOrigin { kApp, kWebPage };

// The JavaScript function collectSources(fiber, max) as text, passed whole
// into the probes that run in the inspected app: up to `max` candidates
// from the fiber up its owners (else its parents).
extern const std::string_view kCollectSources;

// A stack line "at name (url:line:column)", "at url:line:column" or
// "name@url:line:column" (the last only when url holds "/" or ":").
std::optional<Frame> ParseFrame(std::string_view line);

// The first frame of `stack` that is the project's own (not React's, a
// dependency's or the engine's) and, for a web page, at a web address.
std::optional<Frame> CallSite(std::string_view stack,
                              FrameOrigin origin = FrameOrigin::kApp);

// The source place of `frame`: through the source map of its script when
// that names a project file, else the frame's own location. `timeout`
// bounds each map request. Blocks on the network and disk.
std::optional<Place> ResolveFrame(const std::optional<Frame>& frame,
                                  std::string_view root,
                                  std::chrono::milliseconds timeout,
                                  FrameOrigin origin = FrameOrigin::kApp);

// The first of the first six candidates that resolves to a project file
// (directly, or through its stack and source maps, 800 ms for each map
// request); none when none does. Paths are made relative to `root` when
// it is not empty. Blocks.
std::optional<ReactSrc> ReactSource(const std::vector<Source>& sources,
                                    std::string_view root,
                                    FrameOrigin origin = FrameOrigin::kApp);

// Places for frames, in their order (an entry may be none), or an error.
using Symbolicator = std::function<Result<std::vector<std::optional<Place>>>(
    const std::vector<Frame>&)>;

// Every one of the first ten candidates resolved with one call of
// `symbolicate` for all their frames (four per stack at most): the
// nearest that resolves, and the others in order. A candidate's own file
// keeps its line, not its column.
std::pair<std::optional<ReactSrc>, std::vector<ReactSrc>> ReactSourcesMapped(
    const std::vector<Source>& sources, const Symbolicator& symbolicate,
    std::string_view root);

// `path` relative to `root` when it lies below it, else unchanged.
std::string Rel(std::string_view path, std::string_view root);

}  // namespace kst::integrations::lib
