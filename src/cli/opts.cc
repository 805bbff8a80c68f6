/*
 * Sorts a command's words in one pass, then answers lookups: positions from `args`, named values
 * from `rest`, where each flag still stands beside its value.
 */
#include "cli/opts.h"

namespace kst::cli {

Opts ParseOpts(std::span<const std::string> words) {
  Opts o;
  for (const std::string& w : words) {
    if (w.size() >= 2 && w.starts_with("--")) {
      o.flags.insert(w);
    } else {
      o.args.push_back(w);
    }
    o.rest.push_back(w);
  }
  return o;
}

std::string Opts::Arg(size_t i) const {
  return i < args.size() ? args[i] : std::string();
}

std::vector<std::string> Opts::Values(std::string_view name) const {
  std::vector<std::string> found;
  // Comparing i + 1 with the size avoids an unsigned wrap when `rest` is empty, and a name in last
  // place yields no value.
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == name && !rest[i + 1].empty()) found.push_back(rest[i + 1]);
  }
  return found;
}

std::optional<std::string> Opts::Value(std::string_view name) const {
  std::vector<std::string> found = Values(name);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

}  // namespace kst::cli
