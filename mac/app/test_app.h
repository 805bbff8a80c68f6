// Running the built app in tests that are not about its hub: a kst for it
// that starts no hub, and the app log without the hub link's lines.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "testkit/testkit.h"

namespace kst::mac {

// A folder for KESTRINE_CLI whose kst ends at once: the app's hub link
// finds no hub and starts none that would outlive the test.
inline std::string IdleCli(const testkit::TempDir& tmp) {
  const std::string kst = tmp.Write("idle-cli/bin/kst", "#!/bin/sh\nexit 0\n");
  chmod(kst.c_str(), 0755);
  return tmp.Sub("idle-cli");
}

// Whether a mac.log message (the time left out) is one of the CLI runner's
// or the hub link's, which come and go at their own pace.
inline bool LinkMessage(std::string_view message) {
  return message.starts_with("cli: ") || message.starts_with("hub: ");
}

}  // namespace kst::mac
