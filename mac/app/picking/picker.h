// The picker: watches the keyboard and mouse through the event tap. Holding
// the pick chord (Option) or the narrate chord (Control+Option) turns
// picking on; the element under the pointer is highlighted and a left
// click on it is swallowed and sent as a desktop pick (narrated while the
// narrate chord is held). The same tap serves Shift+Option+S (the
// drawer), Command+V (the user pasted) and Escape (cancel a narration).
//
// Threads: the tap callback runs on the tap's thread, hover passes and
// pick collection on the accessibility queue, everything that shows or
// talks to the hub on the main queue. `mu_` is the picker's one lock; it
// guards every field below it, and Idle's lock is taken inside it, never
// the other way round.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "mac/app/picking/ax.h"
#include "mac/app/picking/hotkeys.h"
#include "mac/app/picking/routes.h"
#include "mac/app/shell/session.h"
#include "mac/app/voice/narration_run.h"
#include "mac/platform/apps.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/event_tap.h"
#include "mac/platform/geometry.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac {

class Picker {
 public:
  enum class Mode { kOff, kPick, kNarrate };
  using Task = platform::Task;
  using Completion = std::function<void(Result<js::Value>)>;

  // What the picker works with. The shared picker takes the app's own;
  // tests give theirs (queues they run by hand, a clock, recorders).
  struct Deps {
    std::function<void(Task)> on_main;
    std::function<void(Task)> on_ax;
    std::function<void(std::chrono::milliseconds, Task)> on_ax_after;
    std::function<void(Task)> in_background;
    // Wall-clock milliseconds since the epoch, and the steady clock that
    // times hover passes.
    std::function<double()> now_ms;
    std::function<std::chrono::steady_clock::time_point()> ticks;
    std::function<void(std::string_view)> log;
    std::function<void()> used;  // marks a use of the app (Idle)
    std::function<bool()> trusted;
    std::function<std::shared_ptr<platform::EventTap>(platform::TapCallback)>
        make_tap;
    std::function<Hotkeys()> keys;

    // The narration (each may be empty while the app has none): begin a
    // run, the current run, and end the current one (making it not
    // current first) with the cancel flag and the click count.
    std::function<void()> narration_begin;
    std::function<std::shared_ptr<NarrationRun>()> narration_current;
    std::function<void(bool cancel, int clicks)> narration_end;

    std::function<void()> toggle_drawer;
    // The drawer's session chooser: a title, an icon (a data URL) or none,
    // and where the answer (a session id, none when dismissed) goes.
    std::function<void(const std::string&, const std::optional<std::string>&,
                       std::function<void(std::optional<std::string>)>)>
        choose;
    std::function<std::optional<std::string>(const platform::RunningApp&)>
        app_icon;

    // The setup window: the modifiers held, whether a point lies over it,
    // what a click on it picked, a message to its page, a milestone.
    std::function<void(ModifierFlags)> setup_modifiers;
    std::function<bool(platform::Point)> over_setup;
    std::function<js::Object(const AXEl&, platform::Rect, platform::Point)>
        setup_summary;
    std::function<void(const js::Object&)> setup_emit;
    std::function<void(const std::string&, bool)> setup_mark;

    // The hub link (main queue): a request, the sessions, the session
    // that takes every pick.
    std::function<void(const std::string&, const js::Object&, Completion)>
        request;
    std::function<RouteSessions()> sessions;

    // The overlay (main queue).
    std::function<void(platform::Rect, const std::string&,
                       const std::optional<Session>&)>
        highlight;
    std::function<void()> clear_highlight;
    std::function<void(const js::Object&, std::optional<platform::Rect>,
                       std::optional<double>)>
        toast;

    // The screenshot of a rectangle as base64 PNG text; blocks, so it is
    // called through in_background.
    std::function<std::optional<std::string>(platform::Rect)> png;
  };

  // The app's one, made on first use with the app's services.
  static Picker& Shared();

  explicit Picker(Deps deps);
  // The services, to fill in what the app has (the drawer, the setup
  // window, the narration) before Start. Main thread.
  Deps& deps() { return deps_; }
  Picker(const Picker&) = delete;
  Picker& operator=(const Picker&) = delete;

  // Installs the event tap; true when it runs (also when it already did),
  // false without the Accessibility permission or when the system refuses
  // the tap. Main thread; the app calls it again every second until true.
  bool Start();

  // Whether the event tap runs, and the chords it acts on, read together
  // under the lock. Any thread.
  struct Tapping {
    bool tap = false;
    Hotkeys keys;
  };
  Tapping TapState();

  // The tap callback: true lets the event through, false swallows it.
  // Takes `mu_` for its whole run and posts everything slow.
  bool Handle(const platform::InputEvent& event);

  // What a click would pick now.
  struct Target {
    AXEl element;
    platform::Rect rect;
  };

  // A snapshot of the fields, for tests and probes. Any thread.
  struct View {
    Mode mode = Mode::kOff;
    bool typed = false, spent = false, swallow_up = false;
    int clicks = 0;
    std::optional<platform::Rect> target;
    bool target_setup = false;
    js::Value inner;  // undefined when none
    std::optional<platform::Rect> native;
    bool inspecting = false, refining = false, hover_queued = false;
    platform::Point last_point;
  };
  View Snapshot();

  // The hover pass, the hub's inspect for apps hovered through it, and
  // the refinement of an accessibility box by the hub. On the ax queue,
  // without the lock.
  void HoverPass();
  void Inspect(const AXEl& element, platform::Point at, bool keep);
  void Refine(const AXEl& element, platform::Point at);

  // The rectangle of an inspect hit: its `rect` {x, y, w, h} with a width
  // and height above 0; none otherwise.
  static std::optional<platform::Rect> RectOfHit(const js::Value& hit);
  // The highlight's name for a refined hit: its role, and its name cut to
  // 40 characters in double quotes.
  static std::string HitLabel(const js::Value& hit);

  // Sending picks. Pick and PickLocal run on the ax queue; Send and
  // SendNarrated on the main queue.
  void Pick(const AXEl& element, platform::Rect rect, platform::Point point,
            std::shared_ptr<NarrationRun> narration, double at, bool practice);
  void PickLocal(const AXEl& element, platform::Rect rect,
                 platform::Point point, std::shared_ptr<NarrationRun> narration,
                 double at);
  void Send(const js::Object& data, const std::string& bundle_id,
            platform::Rect rect, bool practice);
  void SendNarrated(const js::Object& data, const std::string& bundle_id,
                    platform::Rect rect,
                    std::shared_ptr<NarrationRun> narration, double at);

  // The session a pick from the app goes to: its route, else the only
  // session, else the user's choice (which becomes the route). `done`
  // gets the id, or none. Main queue.
  void Route(const std::string& bundle_id,
             std::function<void(std::optional<std::string>)> done);
  // The session the highlight names as the owner of an element. Main
  // queue.
  std::optional<Session> OwnerOf(const AXEl& element);

 private:
  void EndNarration(bool cancel) REQUIRES(mu_);
  void Clear() REQUIRES(mu_);
  void QueueHover() REQUIRES(mu_);
  void ChooseMode(const platform::InputEvent& event) REQUIRES(mu_);
  bool KeyDown(const platform::InputEvent& event) REQUIRES(mu_);
  bool MouseDown(const platform::InputEvent& event) REQUIRES(mu_);
  // Applies an inspect or refine reply; whether a new pass should start.
  bool InspectReply(const AXEl& element, platform::Point at,
                    const js::Value& hit, platform::Rect window) REQUIRES(mu_);
  bool RefineReply(const AXEl& element, platform::Point at,
                   const js::Value& hit) REQUIRES(mu_);

  // Posts the highlight of `rect` with the element's owner (main queue).
  void Draw(const AXEl& element, platform::Rect rect, std::string name,
            bool setup);
  js::Object InspectApp(const AXEl& element);
  void AskHub(js::Object data, std::function<void(js::Value hit)> done);

  Deps deps_;
  task::Mutex mu_;
  std::shared_ptr<platform::EventTap> tap_ GUARDED_BY(mu_);
  Mode mode_ GUARDED_BY(mu_) = Mode::kOff;
  bool typed_ GUARDED_BY(mu_) = false;
  bool spent_ GUARDED_BY(mu_) = false;
  int clicks_ GUARDED_BY(mu_) = 0;
  bool swallow_up_ GUARDED_BY(mu_) = false;
  std::optional<Target> target_ GUARDED_BY(mu_);
  bool target_setup_ GUARDED_BY(mu_) = false;
  js::Value inner_ GUARDED_BY(mu_);  // undefined: none
  bool inspecting_ GUARDED_BY(mu_) = false;
  bool refining_ GUARDED_BY(mu_) = false;
  std::optional<platform::Rect> native_ GUARDED_BY(mu_);
  bool hover_queued_ GUARDED_BY(mu_) = false;
  platform::Point last_point_ GUARDED_BY(mu_);
};

}  // namespace kst::mac
