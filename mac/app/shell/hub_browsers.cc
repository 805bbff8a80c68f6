#include "mac/app/shell/hub_browsers.h"

#include <atomic>

namespace kst::mac {
namespace {

std::atomic<int64_t> count{0};

}  // namespace

int64_t HubBrowsers::Count() { return count.load(std::memory_order_relaxed); }

void HubBrowsers::Set(int64_t n) { count.store(n, std::memory_order_relaxed); }

}  // namespace kst::mac
