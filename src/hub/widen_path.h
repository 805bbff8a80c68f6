// The hub's search path: started by an app or a login item, it may get a
// bare PATH that lacks where tools such as adb, git and ssh usually live.
#pragma once

#include <string>
#include <string_view>

namespace kst::hub {

// `path` (a PATH value) without its empty pieces, followed by each of
// /opt/homebrew/bin, /home/linuxbrew/.linuxbrew/bin, /usr/local/bin,
// /opt/local/bin and `home`/.local/bin that it does not hold yet.
std::string WidenedPath(std::string_view path, std::string_view home);

// Sets this process's PATH (and so its children's) to WidenedPath of the
// current PATH and HOME, once per process: later calls do nothing, so a
// process that runs several hubs widens it once. setenv is not safe
// against a getenv on another thread: call it before any other thread
// starts (the hub's start calls it first thing).
void WidenPath();

}  // namespace kst::hub
