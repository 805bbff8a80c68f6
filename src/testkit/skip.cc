/*
 * Tells a CI run from a local one by an environment variable.
 */
#include "testkit/skip.h"

#include "base/env.h"

namespace kst::testkit {

bool UnderCi() { return !GetEnvText("KST_CI").empty(); }

}  // namespace kst::testkit
