// How the integrations write to the hub log.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kst::integrations {

// Writes one hub log line of the given words (the hub adds the time).
using LogFn = std::function<void(std::string_view words)>;

// Writes `words` joined by single blanks as one line through `log` (unset:
// nothing). An empty word still takes its blank, as the hub log writes
// every value it is given.
inline void LogLine(const LogFn& log,
                    std::initializer_list<std::string_view> words) {
  if (!log) return;
  std::string line;
  bool first = true;
  for (std::string_view w : words) {
    if (!first) line += ' ';
    first = false;
    line += w;
  }
  log(line);
}

}  // namespace kst::integrations
