// The running applications as the workspace knows them. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kst::mac::platform {

struct RunningApp {
  pid_t pid = 0;
  // Each none when the system does not know it.
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;        // the localized name
  std::optional<std::string> executable;  // path of the executable file
};

// The application of process `pid`; none for a process that is not one
// (a daemon, a process that ended).
std::optional<RunningApp> RunningApplication(pid_t pid);

// The running applications, in the workspace's order.
std::vector<RunningApp> RunningApplications();

// The application that has the keyboard focus; none when there is none.
std::optional<RunningApp> FrontmostApplication();

}  // namespace kst::mac::platform
