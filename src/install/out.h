// Where one installer run reports: progress lines to one stream, error
// lines to another, and whether any step failed.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kst::install {

class Out {
 public:
  // Progress goes to `out`, errors to `err`; both stay owned by the caller.
  Out(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Writes `line` and a line feed to the progress stream.
  void Log(std::string_view line);
  // Writes `line` and a line feed to the error stream and remembers it. It
  // does not mark the run failed: a step that fails says so with Fail().
  void Error(std::string_view line);
  void Fail() { failed_ = true; }

  bool failed() const { return failed_; }
  const std::vector<std::string>& errors() const { return errors_; }
  // The streams, for children that write straight to them. Flushed first,
  // so their lines come after ours.
  std::FILE* out() const;
  std::FILE* err() const;

 private:
  std::FILE* out_;
  std::FILE* err_;
  bool failed_ = false;
  std::vector<std::string> errors_;
};

}  // namespace kst::install
