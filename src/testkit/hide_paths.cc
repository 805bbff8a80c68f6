#include "testkit/hide_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/subprocess.h"

namespace kst::testkit {
namespace {

// Run by the namespace's first process with the empty folder, the empty
// file, the paths, "--" and then the program and its words: lays the
// empty ones over the paths that exist, then becomes the program.
constexpr const char* kHideThenRun =
    "folder=$1 file=$2; shift 2\n"
    "while [ \"$1\" != -- ]; do\n"
    "  if [ -d \"$1\" ]; then mount --bind \"$folder\" \"$1\" || exit 125\n"
    "  elif [ -e \"$1\" ]; then mount --bind \"$file\" \"$1\" || exit 125\n"
    "  fi\n"
    "  shift\n"
    "done\n"
    "shift\n"
    "exec \"$@\"\n";

}  // namespace

HiddenPaths::HiddenPaths(std::vector<std::string> paths) {
  const std::optional<std::string> unshare = FindProgram("unshare");
  if (!unshare) {
    unavailable_ = "unshare (util-linux) is not installed";
    return;
  }
  const std::string folder = empty_.Sub("folder");
  const std::string file = empty_.Write("file", "");
  mkdir(folder.c_str(), 0755);
  chmod(file.c_str(), 0644);
  chmod(empty_.path().c_str(), 0755);
  words_ = {*unshare};
  if (geteuid() != 0)
    words_.insert(words_.end(), {"--user", "--map-root-user"});
  words_.insert(words_.end(),
                {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 kHideThenRun, "sh", folder, file});
  words_.insert(words_.end(), paths.begin(), paths.end());
  words_.push_back("--");
  RunOptions probe;
  probe.argv = words_;
  probe.argv.push_back("true");
  probe.timeout = std::chrono::seconds(30);
  const Result<ProcessResult> ran = RunProcess(probe);
  if (!ran || !ran->ok()) {
    unavailable_ =
        "no mount namespace of its own to hide installed programs "
        "in: " +
        (ran ? ran->err : ran.error().message());
    while (unavailable_.ends_with('\n')) unavailable_.pop_back();
  }
}

}  // namespace kst::testkit
