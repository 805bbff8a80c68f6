// URLs the system hands the app to open: those of the app's own scheme
// (kestrine://...), which the browser opens at the end of a sign-in.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kst::mac::platform {

// Makes `handler` the receiver of every list of URLs opened with the app,
// in place of any earlier one. Main thread; `handler` runs on the main
// queue.
void OnOpenURLs(
    std::function<void(const std::vector<std::string>& urls)> handler);

}  // namespace kst::mac::platform
