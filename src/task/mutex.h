// The lock of base/mutex.h under the task names the runtime and every
// package above it use: one type, so the analysis checks every lock alike.
#pragma once

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kst::task {

using ::kst::CondVar;
using ::kst::LockOrder;
using ::kst::Mutex;
using ::kst::MutexLock;
using ::kst::MutexUnlock;

}  // namespace kst::task
