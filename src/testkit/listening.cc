/*
 * Finds processes and their listening TCP ports by reading /proc. The first function picks
 * processes by command line and widens the choice to their sessions; its result can be passed to
 * the second, which matches the socket inodes a process holds against the kernel's TCP tables.
 * Both collect into sets, so results are ascending and free of duplicates.
 */
#include "testkit/listening.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kst::testkit {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Reads to the end of the stream instead of asking for a size, as files in /proc report a size
  // of zero. A file that cannot be opened gives an empty string.
  out << in.rdbuf();
  return out.str();
}

std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

}  // namespace

std::vector<pid_t> ProcessesAndSessionsNaming(std::string_view text) {
  std::set<pid_t> sessions;
  std::set<pid_t> found;
  for (pid_t pid : AllProcesses()) {
    if (pid == getpid()) continue;
    const std::string cmdline =
        Read("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline are separated by zero bytes, so a text with a space matches only within
    // a single argument.
    if (cmdline.find(text) == std::string::npos) continue;
    found.insert(pid);
    // The caller's own session is left out, or everything started alongside the test would be
    // counted in.
    if (const pid_t sid = getsid(pid); sid > 0 && sid != getsid(0)) {
      sessions.insert(sid);
    }
  }
  for (pid_t pid : AllProcesses()) {
    // For a process that has gone meanwhile getsid gives -1, which is not in the set because only
    // positive ids were added.
    if (sessions.contains(getsid(pid))) found.insert(pid);
  }
  return {found.begin(), found.end()};
}

std::vector<int> ListeningPorts(const std::vector<pid_t>& pids) {
  std::set<int> ports;
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator(dir + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec);
      if (target.starts_with("socket:[")) {
        // Keeps the digits between the brackets: "socket:[12345]" has 14 characters, so 5 are
        // taken from position 8, giving "12345".
        inodes.insert(target.substr(8, target.size() - 9));
      }
    }
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      // Read under the process's own directory, since it may live in another network namespace
      // than the caller.
      std::istringstream lines(Read(dir + table));
      std::string line;
      std::getline(lines, line);  // the heading
      while (std::getline(lines, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid
        // timeout inode ...
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmit, uid,
            timeout, inode;
        fields >> sl >> local >> remote >> state >> queues >> timer >>
            retransmit >> uid >> timeout >> inode;
        if (state != "0A" || !inodes.contains(inode)) continue;  // LISTEN
        // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 8080.
        ports.insert(
            std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
  }
  return {ports.begin(), ports.end()};
}

}  // namespace kst::testkit
