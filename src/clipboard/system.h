// Which clipboard this process uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "clipboard/backend.h"

namespace kst::clipboard {

// When set and not empty, the path of a plain file that stands in for the
// system clipboard in both directions.
inline constexpr char kFileVariable[] = "KESTRINE_CLIPBOARD_FILE";

// The clipboard as the environment has it now: the file named by
// KESTRINE_CLIPBOARD_FILE; else the platform's tools (PlatformTools);
// else the file clipboard.txt in the home folder `home`, where a machine
// without a clipboard (a server reached over ssh) still keeps what was
// copied. Looks on PATH; never fails.
std::unique_ptr<Backend> System(std::string_view home);

// The home-folder stand-in: <home>/clipboard.txt.
std::string HomeFile(std::string_view home);

// The platform's clipboard tools, or null when it has none that can work
// now. macOS: /usr/bin/pbcopy and /usr/bin/pbpaste. Linux: wl-copy and
// wl-paste when WAYLAND_DISPLAY is set and both are on PATH, else xclip
// when DISPLAY is set and it is on PATH. (system_mac.cc, system_linux.cc)
std::unique_ptr<Backend> PlatformTools();

}  // namespace kst::clipboard
