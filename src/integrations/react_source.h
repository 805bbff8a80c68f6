// The exact source location of a React component, from the candidates the
// browser extension reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst::integrations {

// One source candidate as the extension reports it.
struct Source {
  std::optional<std::string> name;
  std::string file;  // may be empty: then `stack` is to be resolved
  std::optional<double> line;
  std::optional<double> column;
  std::string stack;
};

// Where a component is written.
struct SourcePlace {
  std::string file;
  std::optional<double> line;
  std::optional<double> column;
  std::optional<std::string> component;
};

// The first of the first six candidates that resolves (directly, or
// through its stack and source maps) to a file of the project at `root`
// rather than of a dependency; none when none does. Each stack resolution
// takes 800 ms at most. Call it with the hub lock given up.
std::optional<SourcePlace> ReactSource(const std::vector<Source>& sources,
                                       std::string_view root);

}  // namespace kst::integrations
