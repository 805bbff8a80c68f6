// For tests: real speech, a short WAV spoken by espeak-ng and brought to
// the menu-bar app's format (16 kHz, mono, 16-bit) by sox, and sox's own
// reading of a WAV's length. scripts/deps.sh installs both tools.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "testkit/testkit.h"

namespace kst::narrate {

// Runs a tool that must work; stops the test program when it does not.
inline ProcessResult MustRun(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  // The speech tools open the sound system as they start, which leaves a
  // note under XDG_CONFIG_HOME: a home of their own keeps it out of the
  // tester's.
  const testkit::TempDir home;
  o.set_env = testkit::OwnHome(home.path());
  o.timeout = std::chrono::seconds(60);
  Result<ProcessResult> r = RunProcess(o);
  if (!r || !r->ok()) {
    std::fprintf(stderr, "%s failed: %s\n", o.argv[0].c_str(),
                 r ? r->err.c_str() : r.error().message().c_str());
    std::abort();
  }
  return *r;
}

// The WAV bytes of `words` spoken.
inline std::string Speech(std::string_view words) {
  testkit::TempDir dir;
  const std::string spoken = dir.Sub("spoken.wav");
  const std::string wav = dir.Sub("speech.wav");
  MustRun({"espeak-ng", "-w", spoken, std::string(words)});
  MustRun({"sox", spoken, "-r", "16000", "-c", "1", "-b", "16", wav});
  Result<std::string> bytes = ReadFile(wav);
  if (!bytes) std::abort();
  return *bytes;
}

// soxi's length of the WAV bytes, in seconds.
inline double SoxSeconds(const std::string& wav) {
  testkit::TempDir dir;
  const std::string path = dir.Write("a.wav", wav);
  return std::strtod(MustRun({"soxi", "-D", path}).out.c_str(), nullptr);
}

}  // namespace kst::narrate
