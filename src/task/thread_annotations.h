// The lock annotations live in base, below every package that locks.
#pragma once

#include "base/thread_annotations.h"
