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
//   "screens"    [{"x", "y", "w", "h", "scale"?, "fill"?}], main display
//                first, in top-left global coordinates (the main display
//                at 0, 0); "scale" is pixels per point (1 when absent),
//                "fill" the colour of its desktop as "#rrggbb"; one
//                1920 x 1080 display when absent
//   "windows"    the window list front to back: [{"number", "pid",
//                "layer", "alpha", "bounds": {"x", "y", "w", "h"},
//                "owner", "name"?, "fill"?}], members left out or of another
//                type read as the window server's missing keys; "fill"
//                ("#rrggbb") paints the window's bounds in screen captures
//   "processes"  the running applications: [{"pid", "name"?,
//                "bundleId"?, "executable"?, "frontmost"?: true}]
//   "commandLines"
//                the command lines of the other processes (agents,
//                daemons), as the process listing shows them: [text]
//   "accessibility"
//                the accessibility trees, one per application, front to
//                back: see ax_tree.h
//   "permissions"
//                {"accessibility"?: bool, "screenRecording"?: bool,
//                "eventTap"?: bool (false: the system refuses the tap)},
//                each granted when absent
//   "capture"    how screen capture behaves: {"contentError"?: text (the
//                shareable content cannot be had), "captureError"?: text
//                (capturing an image fails), "takesMs"?: number (each
//                capture moves the clock on by that much)}
//   "audio"      the microphone: {"file"?: a WAV it plays at real-time
//                pace on each start, "authorized"?: bool, "startError"?:
//                text}; see audio.cc
//   "speech"     what on-device speech recognition hears: see speech.cc
//   "pointer"    {"x", "y"}: where the pointer is, in top-left global
//                coordinates (the main display's centre when absent)
//   "dark"       whether the app's appearance is dark (false when absent)
//   "events"     input for the driver: [{"at": milliseconds after start,
//                "type", ...}]
//   "liveEvents" whether the driver also takes events from standard input,
//                one JSON object per line, each as it arrives (false when
//                absent)
//   "webEngine"  what runs the app's web pages: "recording" (none: the
//                views print what is asked of them, see web_view.cc; when
//                absent) or "chromium" (the machine's browser, see
//                web_engine.cc); KESTRINE_WEB_ENGINE, when set, has the
//                last word
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "mac/platform/apps.h"
#include "mac/platform/geometry.h"
#include "mac/platform/headless/ax_tree.h"
#include "mac/platform/window_list.h"

namespace kst::mac::headless {

// A colour of a capture, opaque.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct WorldScreen {
  platform::Rect frame;  // top-left global coordinates
  double scale = 1;
  Rgb fill{64, 64, 64};
  bool operator==(const WorldScreen&) const = default;
};

struct WorldProcess {
  platform::RunningApp app;
  bool frontmost = false;
};

struct World {
  std::optional<double> now;  // milliseconds since the epoch
  std::optional<pid_t> pid;
  std::string login_shell = "/bin/zsh";
  std::vector<WorldScreen> screens{WorldScreen{{0, 0, 1920, 1080}}};
  std::vector<platform::WindowEntry> windows;
  // The paint of each entry of `windows`, none for an unpainted one.
  std::vector<std::optional<Rgb>> window_fills;
  std::vector<WorldProcess> processes;
  std::vector<std::string> command_lines;
  std::shared_ptr<const AXTree> accessibility = std::make_shared<AXTree>();
  js::Value permissions, capture, audio, speech;
  std::optional<platform::Point> pointer;
  bool dark = false;
  std::vector<js::Object> events;  // each with a numeric "at" and a "type"
  bool live_events = false;
  std::string web_engine;  // empty: not named
};

// Where the pointer is in `world` (top-left global coordinates): its
// "pointer", else the main display's centre; (0, 0) without displays.
platform::Point PointerOf(const World& world);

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
