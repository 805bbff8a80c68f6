// For a test that needs a browser: where none can run here (no Chromium,
// no user namespace for its sandbox or its network of its own: a chroot,
// a container without them, a limit of 0, AppArmor's restriction), the
// test is skipped with the reason. CI (KST_CI set) must run every one of
// them, so there the same reason fails the test instead.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/env.h"
#include "testkit/chromium.h"

// In a test's body or its fixture's SetUp. `network`: a
// kst::chromium::Network, the one the browser the test starts gets (the
// app's own is Network::kNone).
#define KST_NEEDS_CHROMIUM(network)                                     \
  if (const std::optional<std::string> kst_cannot_run_ =                \
          ::kst::testkit::HeadlessChromium::CannotRun(network)) {       \
    if (!::kst::GetEnvText("KST_CI").empty()) {                         \
      FAIL() << "CI runs every browser test, and this machine cannot: " \
             << *kst_cannot_run_;                                       \
    }                                                                   \
    GTEST_SKIP() << *kst_cannot_run_;                                   \
  }
