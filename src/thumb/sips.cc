/*
 * Has an external program make the thumbnail: Make builds the command line, Run starts the program
 * and collects the file it wrote, and Make then removes that file. The JPEG travels through the
 * scratch path, so calls that overlap need a path each.
 */
#include "thumb/sips.h"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "base/file.h"
#include "base/subprocess.h"

namespace kst::thumb {
namespace {

class Sips final : public Thumbnailer {
 public:
  explicit Sips(std::string program) : program_(std::move(program)) {}

  Result<std::string> Make(const std::string& png,
                           const std::string& scratch) override {
    RunOptions run;
    run.argv = {program_,
                "-Z",
                std::to_string(kMaxSide),
                "-s",
                "format",
                "jpeg",
                "-s",
                "formatOptions",
                std::to_string(kQuality),
                png,
                "--out",
                scratch};
    run.timeout = kSipsLimit;
    Result<std::string> jpeg = Run(run, scratch);
    // Done after Run has read the bytes, and on failure too, since a tool that failed or was
    // killed may leave a partial file. If there is none, unlink fails and nothing is lost.
    unlink(scratch.c_str());
    return jpeg;
  }

 private:
  Result<std::string> Run(const RunOptions& run, const std::string& out) {
    Result<ProcessResult> done = RunProcess(run);
    if (!done) return std::unexpected(std::move(done.error()));
    // Asked before the signal, so that a tool stopped at the limit is reported as timed out and
    // not as killed.
    if (done->timed_out) return Failf("{}: timed out", program_);
    if (!done->exited) {
      return Failf("{}: killed by signal {}", program_, done->signal);
    }
    if (done->exit_code != 0) {
      return Failf("{}: exit status {}", program_, done->exit_code);
    }
    return ReadFile(out);
  }

  // Only read after construction, so concurrent calls need no lock for it.
  const std::string program_;
};

}  // namespace

std::unique_ptr<Thumbnailer> SipsThumbnailer(std::string program) {
  return std::make_unique<Sips>(std::move(program));
}

}  // namespace kst::thumb
