// For a test that needs a browser: where none can run here (no Chromium,
// no user namespace for its sandbox or its network of its own: a chroot,
// a container without them, a limit of 0, AppArmor's restriction), the
// test is skipped with the reason, through the one rule (testkit/skip.h):
// under CI it fails with it.
#pragma once

#include <optional>
#include <string>

#include "testkit/chromium.h"
#include "testkit/skip.h"

// In a test's body or its fixture's SetUp. `network`: a
// kst::chromium::Network, the one the browser the test starts gets (the
// app's own is Network::kNone).
#define KST_NEEDS_CHROMIUM(network)                                 \
  do {                                                              \
    if (const std::optional<std::string> kst_cannot_run_ =          \
            ::kst::testkit::HeadlessChromium::CannotRun(network)) { \
      KST_SKIP(*kst_cannot_run_);                                   \
    }                                                               \
  } while (false)
