// For tests: an `ssh` of our own, named by KESTRINE_SSH, that runs the
// remote command line on this machine under a second home, or plays a
// scripted failure instead.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace kst::testkit {

class FakeSsh {
 public:
  // Makes the program in a folder of its own; the "other machine" keeps
  // its kst home in remote_home(), where `kst` is this build's program
  // (so its version is this build's).
  FakeSsh();

  // The program's path, for KESTRINE_SSH.
  std::string program() const { return dir_.Sub("ssh"); }
  // KESTRINE_HOME on the other machine.
  std::string remote_home() const { return dir_.Sub("far"); }
  // A folder put first on the other machine's PATH, for tools it runs.
  std::string remote_bin() const { return dir_.Sub("bin"); }

  // From now on each run prints `stderr_lines` on standard error and exits
  // with `code` without running anything.
  void Fail(const std::vector<std::string>& stderr_lines, int code);
  // Runs the remote line again.
  void Succeed();

  // `ssh -G <alias>` prints `config` (lines of "keyword value"); an alias
  // without one fails with 255.
  void Resolves(const std::string& alias, const std::string& config);

  // Every run's arguments so far, one line each.
  std::vector<std::string> Calls() const;

  // Whether, within `limit`, the other machine's hub listens with an
  // uplink connected to it. From then on that uplink starts no hub (it
  // starts one only when none answers), so once its link is gone nothing
  // is left on the other machine that StopRemoteHub does not end.
  bool WaitRemoteUplink(
      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Ends the hub that the other machine's uplink started, if it runs, and
  // waits (up to 20 s) until it no longer answers.
  void StopRemoteHub() const;

 private:
  TempDir dir_;
};

}  // namespace kst::testkit
