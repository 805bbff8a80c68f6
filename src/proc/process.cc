#include "proc/process.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>

#include "base/file.h"
#include "proc/run.h"

namespace kst::proc {

bool IsAlive(long long pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool IsAnotherUsers(long long pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == EPERM;
}

bool IsEnding(long long pid) {
  if (!IsAlive(pid)) return false;
#if defined(__linux__)
  const std::string dir = "/proc/" + std::to_string(pid);
  // The state follows the command name, which may hold anything but ends
  // at the last ')'.
  const std::string stat = ReadFile(dir + "/stat").value_or("");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return true;
  // Killed, with threads not yet gone.
  std::istringstream status(ReadFile(dir + "/status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    const unsigned long long pending =
        std::strtoull(line.c_str() + 7, nullptr, 16);
    if (pending & (1ULL << (SIGKILL - 1))) return true;
  }
  return false;
#else
  // Z: a zombie; E: trying to exit.
  const std::string state =
      Run("", "ps", {"-o", "stat=", "-p", std::to_string(pid)});
  return !state.empty() && (state[0] == 'Z' || state[0] == 'E');
#endif
}

std::string ProcessCwd(long long pid, std::chrono::milliseconds limit) {
#if defined(__linux__)
  // The kernel tells a process this user may look into at once, where
  // lsof can outlast `limit` on a loaded machine and leave a new session
  // without its folder. A folder since removed is left to lsof.
  if (pid > 0) {
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/cwd", error);
    if (!error && cwd.is_absolute() && !cwd.native().ends_with(" (deleted)")) {
      return cwd.native();
    }
  }
  // Linux's lsof names a directory it may not read as
  // "/proc/<pid>/cwd (readlink: Permission denied)" with the type
  // "unknown"; only a name of type DIR is a directory.
  const std::string out =
      Run("", "lsof", {"-a", "-p", std::to_string(pid), "-d", "cwd", "-Ftn"},
          limit);
  std::string type;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with('t')) type = line.substr(1);
    if (line.starts_with('n')) return type == "DIR" ? line.substr(1) : "";
  }
  return "";
#else
  const std::string out = Run(
      "", "lsof", {"-a", "-p", std::to_string(pid), "-d", "cwd", "-Fn"}, limit);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with('n')) return line.substr(1);
  }
  return "";
#endif
}

std::string GitBranch(std::string_view dir) {
  if (dir.empty()) return "";
  return Run(dir, "git", {"rev-parse", "--abbrev-ref", "HEAD"});
}

std::string CommandPath(long long pid, std::chrono::milliseconds limit) {
#if defined(__linux__)
  // Linux's ps shows as comm the kernel's task name (the executable's file
  // name cut to 15 bytes) where the Mac's shows the command as it was
  // started, path and all; argv[0] read from /proc gives the same answer on
  // both. Kernel threads and zombies have none.
  // Opened close-on-exec: other threads start children meanwhile.
  if (Result<std::string> cmdline =
          ReadFile("/proc/" + std::to_string(pid) + "/cmdline")) {
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (!argv0.empty()) return argv0;
  }
#endif
  return Run("", "ps", {"-o", "comm=", "-p", std::to_string(pid)}, limit);
}

}  // namespace kst::proc
