/*
 * Sends progress and error lines to two streams, flushing each at once so that a child sharing the
 * stream cannot write ahead.
 */
#include "install/out.h"

#include <fmt/format.h>

namespace kst::install {

void Out::Log(std::string_view line) {
  fmt::print(out_, "{}\n", line);
  std::fflush(out_);
}

void Out::Error(std::string_view line) {
  errors_.emplace_back(line);
  fmt::print(err_, "{}\n", line);
  std::fflush(err_);
}

std::FILE* Out::out() const {
  std::fflush(out_);
  return out_;
}

std::FILE* Out::err() const {
  std::fflush(err_);
  return err_;
}

}  // namespace kst::install
