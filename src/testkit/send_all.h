// Writing to a test's sockets: what a test hands over goes out whole, and a
// peer that went away is no reason to stop the test program.
#pragma once

#include <string_view>

namespace kst::testkit {

// Sends every byte of `bytes` on the socket `fd`, retrying when a signal
// cuts a send short. Stops quietly when the peer is gone (no SIGPIPE): the
// test sees it in what comes back.
void SendAll(int fd, std::string_view bytes);

}  // namespace kst::testkit
