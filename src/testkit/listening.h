// Which TCP ports processes listen on, read from /proc (Linux): for the
// tests that hold a browser to listening on none.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace kst::testkit {

// Every process whose command line holds `text`, and every process of the
// sessions those belong to (a browser's helpers share its session).
std::vector<pid_t> ProcessesAndSessionsNaming(std::string_view text);

// The TCP ports, IPv4 and IPv6, on which any of `pids` listens: their
// sockets found among the listening ones of their network namespaces.
std::vector<int> ListeningPorts(const std::vector<pid_t>& pids);

}  // namespace kst::testkit
