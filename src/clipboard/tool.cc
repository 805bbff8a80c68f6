/*
 * Turns each clipboard read or write into one run of a child program, the text going through its
 * standard input or output. A run that starts but does not succeed becomes an error worded by
 * RunFailure; a failure to run at all is passed on as it came.
 */
#include "clipboard/tool.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "base/subprocess.h"

namespace kst::clipboard {
namespace {

// Why a finished run did not succeed.
Error RunFailure(const ProcessResult& r, std::chrono::milliseconds limit) {
  // Tested before the signal, so that a run stopped at its limit is reported as a timeout.
  if (r.timed_out) {
    return Error(fmt::format("timed out after {} ms", limit.count()));
  }
  if (!r.exited) return Error(fmt::format("killed by signal {}", r.signal));
  std::string text = fmt::format("exit status {}", r.exit_code);
  // A view of the captured text itself: a substr of the string would be a
  // temporary, gone before the view is read.
  const std::string_view err =
      std::string_view(r.err).substr(0, r.err.find('\n'));
  // Exit code 3 with "no display\nhint" gives "exit status 3: no display".
  if (!err.empty()) text += fmt::format(": {}", err);
  return Error(std::move(text));
}

class Tool final : public Backend {
 public:
  explicit Tool(Tools tools)
      : tools_(std::move(tools)),
        name_(std::filesystem::path(tools_.copy[0]).filename()) {}

  std::string_view Name() const override { return name_; }
  // Makes Clipboard write from its own thread, since a run may last until kCopyLimit.
  bool Immediate() const override { return false; }

  Status Write(std::string_view text) override {
    RunOptions o;
    o.argv = tools_.copy;
    o.input = std::string(text);
    o.capture_out = false;
    o.capture_err = false;
    o.group = ProcessOptions::Group::kNewGroup;
    o.timeout = kCopyLimit;
    Result<ProcessResult> r = RunProcess(o);
    if (!r) return Fail(std::move(r).error());
    if (!r->ok()) return Fail(RunFailure(*r, o.timeout));
    return {};
  }

  Result<std::string> Read(std::chrono::milliseconds limit) override {
    RunOptions o;
    o.argv = tools_.paste;
    o.group = ProcessOptions::Group::kNewGroup;
    o.timeout = limit;
    Result<ProcessResult> r = RunProcess(o);
    if (!r) return Fail(std::move(r).error());
    if (!r->ok()) return Fail(RunFailure(*r, limit));
    return std::move(r->out);
  }

 private:
  // Must stay declared before name_, whose initializer reads tools_.copy.
  const Tools tools_;
  const std::string name_;
};

}  // namespace

std::unique_ptr<Backend> ToolBackend(Tools tools) {
  return std::make_unique<Tool>(std::move(tools));
}

}  // namespace kst::clipboard
