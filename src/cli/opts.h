// What a command's handler receives: the words after the command name,
// sorted into flags and positional words.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kst::cli {

struct Opts {
  // Every word of at least two characters that begins with "--" ("--"
  // itself included).
  std::set<std::string, std::less<>> flags;
  // Every other word, in order; single-dash words such as "-o" included.
  std::vector<std::string> args;
  // All the words, in order, flags included.
  std::vector<std::string> rest;

  // The i-th positional word, or the empty text.
  std::string Arg(size_t i) const;
  // Every non-empty word of `rest` that directly follows a word equal to
  // `name`, in order. A flag's value is therefore also a positional word.
  std::vector<std::string> Values(std::string_view name) const;
  // The first of Values(name), if any.
  std::optional<std::string> Value(std::string_view name) const;
  // Whether `flag` was given.
  bool Has(std::string_view flag) const { return flags.contains(flag); }
};

// Sorts the words that follow the command name. No word is rejected: a
// flag a command does not read is ignored.
Opts ParseOpts(std::span<const std::string> words);

}  // namespace kst::cli
