// The world the headless platform shows the app: displays, processes and
// their windows, accessibility trees, permissions and the audio source, as
// a JSON file named by the environment variable KESTRINE_WORLD. A world
// file is an object with these members, each optional:
//
//   "now"        the wall clock's time at start, in milliseconds since the
//                Unix epoch (the real time when absent)
//   "self"       {"pid"}: the app's own process id (the real one when
//                absent)
//   "loginShell" the shell whose login environment children get
//                ("/bin/zsh" when absent)
//   "screens"    [{"x", "y", "w", "h"}], main display first, in top-left
//                global coordinates (the main display at 0, 0); one
//                1920 x 1080 display when absent
//   "windows"    the window list front to back: [{"number", "pid",
//                "layer", "alpha", "bounds": {"x", "y", "w", "h"},
//                "owner"}], members left out or of another type read as
//                the window server's missing keys
//   "processes", "accessibility", "permissions", "audio"
//                kept as they are for the services that read them
//   "events"     input for the driver: [{"at": milliseconds after start,
//                "type", ...}]
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "mac/platform/geometry.h"
#include "mac/platform/window_list.h"

namespace kst::mac::headless {

struct World {
  std::optional<double> now;  // milliseconds since the epoch
  std::optional<pid_t> pid;
  std::string login_shell = "/bin/zsh";
  std::vector<platform::Rect> screens{{0, 0, 1920, 1080}};
  std::vector<platform::WindowEntry> windows;
  js::Value processes, accessibility, permissions, audio;
  std::vector<js::Object> events;  // each with a numeric "at" and a "type"
};

// A world from its JSON text. Fails naming the first member that is
// wrong: an unknown top-level key, a display without its four numbers, an
// event without a type.
Result<World> ParseWorld(std::string_view json);

// The world of this process: the file named by KESTRINE_WORLD, read on
// first use, else the default World. A world file that cannot be read or
// parsed stops the program with a message on standard error, since every
// answer the platform gave would be made up. Any thread.
std::shared_ptr<const World> CurrentWorld();

// Puts `world` in place of the current one (the driver's events change
// the world as they happen; tests set their own). Any thread.
void SetWorld(World world);

}  // namespace kst::mac::headless
