/*
 * Starts a bash script in a new process group with empty standard input and hands its Subprocess
 * to the caller; a failed start ends the test program.
 */
#include "testkit/background.h"

#include <cstdio>
#include <cstdlib>

namespace kst::testkit {

Subprocess StartBash(const std::string& script, const std::string& dir) {
  ProcessOptions options;
  options.argv = {"bash", "-c", script};
  options.dir = dir;
  options.group = ProcessOptions::Group::kNewGroup;
  options.in = Stdio::Null();
  Result<Subprocess> child = Subprocess::Start(options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    std::abort();
  }
  return std::move(*child);
}

}  // namespace kst::testkit
