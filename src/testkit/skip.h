// The one rule for a test that cannot run where it is run: it is skipped,
// naming its cause, and scripts/ctest.sh lists it with that cause at the
// end of the run. Under KST_CI it fails instead, saying the same: CI's
// machine must run every test, but for what CI is known not to need there
// (what a sanitizer build cannot run, which CI's main pass runs). Every
// skip of the suite goes through here (the test skip_rule fails on any
// other), so no test decides for itself whether CI may pass it over.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/subprocess.h"

namespace kst::testkit {

// Whether this is CI's run: KST_CI is set and not empty.
bool UnderCi();

}  // namespace kst::testkit

// Ends the running test as skipped, naming `cause` (text saying what this
// machine lacks and, where it helps, what would give it), or under KST_CI
// as failed with the same cause. Like GTEST_SKIP, it returns from the
// function it is written in, which returns void: a test's body, its
// fixture's SetUp or a helper they call (which the caller then checks with
// IsSkipped() or HasFatalFailure()).
#define KST_SKIP(cause)                                                 \
  do {                                                                  \
    const ::std::string kst_skip_cause_(cause);                         \
    if (::kst::testkit::UnderCi()) {                                    \
      FAIL() << "CI runs every test, and this machine cannot run this " \
                "one: "                                                 \
             << kst_skip_cause_;                                        \
    }                                                                   \
    GTEST_SKIP() << kst_skip_cause_;                                    \
  } while (false)

// KST_SKIP unless `program` is on the PATH, naming the Debian package that
// brings it (scripts/deps.sh installs them all).
#define KST_NEEDS_PROGRAM(program, package)                                 \
  do {                                                                      \
    if (!::kst::FindProgram(program)) {                                     \
      KST_SKIP(::std::string(program) + " is not installed (" + (package) + \
               "; scripts/deps.sh installs it)");                           \
    }                                                                       \
  } while (false)

// For a test that a sanitizer's runtime cannot live through (an
// address-space limit its shadow memory does not fit, no descriptor left
// for its own reads of /proc, a heap it replaces): skipped in a sanitizer
// build, CI's too, whose main pass runs it; in any other build it is
// KST_SKIP.
#if defined(KST_SANITIZED)
#define KST_SKIP_UNDER_SANITIZERS(cause)                              \
  GTEST_SKIP() << ::std::string(cause)                                \
               << " (a sanitizer build cannot run it; CI runs it in " \
                  "its main pass)"
#else
#define KST_SKIP_UNDER_SANITIZERS(cause) KST_SKIP(cause)
#endif
