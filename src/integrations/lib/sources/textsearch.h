// Finding a visible text in a project's front-end sources, for frameworks
// that cannot say which component drew a view: a button labelled "Add to
// cart" was most likely written as that string in one of the files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"

namespace kst::integrations::lib {

struct Hit {
  std::string file;  // relative to the project root
  int64_t line = 0;  // from 1
  static auto Fields() {
    return std::tuple{bridge::Field("file", &Hit::file),
                      bridge::Field("line", &Hit::line)};
  }
};

// The lines of the project at `root` that hold `text` (its white space
// runs made single blanks, trimmed), in walk order: source files only
// (script, markup and native UI languages), dependency, build and hidden
// folders skipped, at most 8 levels below a start folder, files up to
// 400000 bytes, at most 5 hits, and no new file opened `budget` (400 ms)
// after the start. The start folders are those of `folders` (when empty:
// src, app, lib, components, pages) that exist, else the root. A text
// shorter than 3 or longer than 120 UTF-16 units, or an empty root, finds
// nothing without touching the disk. Only regular files are read. Blocks
// on the file system.
inline constexpr std::chrono::milliseconds kTextSearchBudget{400};
std::vector<Hit> FindText(std::string_view root, std::string_view text,
                          const std::vector<std::string>& folders = {},
                          std::chrono::milliseconds budget = kTextSearchBudget);

// The one line an agent reads about `hits` of `text`; empty for none.
std::string TextMatchLine(const std::vector<Hit>& hits, std::string_view text);

}  // namespace kst::integrations::lib
