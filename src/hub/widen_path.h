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
// current PATH and HOME. Start-up only.
void WidenPath();

}  // namespace kst::hub
