// The hub link: the app's one connection to the hub's socket
// <home>/hub.sock. It starts `kst hub` when nothing answers there (at most
// once per 5 s, never while the hub it started last still runs), connects
// again 1.5 s after every drop, frames the hub's JSON lines, numbers the
// requests and hands each reply to the completion of the request it
// answers. After each connect it says hello as the desktop, reads the
// settings and the status, and asks a hub older than the app to make way;
// it keeps the hub's sessions, browser count and settings current from the
// hub's pushes and passes the drawer's pushes on.
//
// A request the hub does not answer in time (AnswerWithin) fails as if the
// hub were not running, and until the hub writes again the link counts as
// not connected: a hub that hangs holds no caller for longer than that.
//
// Every other service reaches the hub through Request; none opens a
// socket of its own. Main queue only: the link's state, its handlers and
// every completion live there, with no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/limits.h"
#include "base/message_splitter.h"
#include "js/request_ids.h"
#include "js/value.h"
#include "mac/app/shell/cli.h"
#include "mac/app/shell/session.h"
#include "mac/platform/connection.h"

namespace kst::mac {

// An error reply of the hub, in the chain of the Error a completion gets:
// the reply's `error` is the Error's text, and `code` its `code` when that
// was a string. Errors of the link itself carry no such detail.
struct HubReplyError : ErrorDetail {
  std::optional<std::string> code;
};

// The hub's error code of any error: the code of an error reply that
// carried one; none for the link's own errors and for everything else.
// The one way callers tell the hub's codes apart.
std::optional<std::string> HubCode(const Error& error);

class Hub {
 public:
  using Clock = std::chrono::steady_clock;
  // Success with the reply's `result` (undefined when it had none), or the
  // failure.
  using Completion = std::function<void(Result<js::Value>)>;

  // What the link works with. The shared link takes the real ones; tests
  // give their own, a clock and timers above all.
  struct Deps {
    std::string socket;       // <home>/hub.sock
    std::string app_version;  // the bundle's short version; "" when none
    std::function<std::shared_ptr<platform::Connection>(const std::string&)>
        connect;
    // Starts `kst hub` and hands over the process (null when it could not
    // start), on the main queue.
    std::function<void(std::function<void(std::shared_ptr<Child>)>)> start_hub;
    std::function<Clock::time_point()> now;
    // Runs the task on the main queue once the delay has passed.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    std::function<void(std::string_view)> log;
    // The longest line taken from the hub; a longer one ends the
    // connection before more of it is kept.
    size_t max_line = kMaxLine;
  };

  // Where the hub's pushes reach the rest of the app. Each is installed by
  // the piece that owns it and may be empty while that piece is missing.
  struct Hooks {
    // The drawer: open it with a message, or pass a push to its page.
    std::function<void(const js::Object&)> drawer_show;
    std::function<void(const js::Object&)> drawer_emit;
    // Marks an onboarding milestone ("pick") as reached.
    std::function<void(const std::string&)> setup_mark;
    // Whether a narration is under way; none counts as no.
    std::function<bool()> narrating;
    // Hides the narration pill.
    std::function<void()> hide_pill;
    // The browser count as other threads read it.
    std::function<void(int64_t)> publish_browsers;
  };

  // Ops whose requests count as picks in flight.
  static const std::set<std::string, std::less<>>& PickOps();
  // Push types passed on to the drawer's page.
  static const std::set<std::string, std::less<>>& ModuleEvents();

  // The app's own, made on first use (main queue).
  static Hub& Shared();

  explicit Hub(Deps deps);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Opens the connection: once at launch, after on_change is in place;
  // the link calls it itself 1.5 s after every drop, for good.
  void Connect();

  // Sends `op` with `params` (members "id" and "op" replaced). `done` runs
  // exactly once on the main queue: at once, inside this call, with
  // "Kestrine’s hub isn’t running" when no connection is ready (or the hub
  // has not answered since a request timed out) or "couldn't encode <op>"
  // when the params hold what JSON cannot carry (a number that is not
  // finite, text that is not UTF-8); else with the reply, "hub connection
  // closed" when the connection drops first, or "Kestrine’s hub isn’t
  // running" when AnswerWithin(op) passes first.
  void Request(const std::string& op, const js::Object& params,
               Completion done);

  // How long the hub may take to answer `op`; none: as long as the
  // connection stands. The hub answers most ops from its memory or its
  // files; those that wait for a server, a browser or a linked machine do
  // so within bounds of the hub's own (the longest, a web link made after
  // a key refresh, 23 s); a narration waits for the user's choice and for
  // a transcription whose bound the user may lift.
  static std::optional<std::chrono::milliseconds> AnswerWithin(
      std::string_view op);

  // The first of Session::Copies() and then sessions() whose id is `id`;
  // none for no id.
  std::optional<Session> Owner(const std::optional<std::string>& id) const;

  // Ready, and the hub has answered in time since (see Request).
  bool connected() const { return connected_ && !stalled_; }
  const std::vector<Session>& sessions() const { return sessions_; }
  // Local browsers, as the hub last reported them; kept over a drop.
  int64_t browsers() const { return browsers_; }
  // The session the settings send every pick to.
  const std::optional<std::string>& everything() const { return everything_; }
  // How many pick, narrate_start and narrate_stop requests are unanswered.
  size_t PendingPicks() const { return pending_picks_.size(); }
  // The id the next request gets.
  int64_t next_id() const { return ids_.next(); }

  // Called after the link state, the sessions or the browser count
  // changed. Installed once, at launch.
  std::function<void()> on_change;
  Hooks hooks;

  // The hand-shake and the pushes.

  // Says hello as the desktop and, without waiting, asks for the
  // settings; the hello reply takes the sessions, logs the connection,
  // restarts an older hub and asks for the status.
  void Hello();
  // Asks for the status and takes its count of local browsers (entries not
  // marked `uplink`, as the hub's `browsers` push counts them).
  void RefreshStatus();
  // Replaces the sessions from a list of objects; anything else changes
  // nothing.
  void SetSessions(const js::Value& value);
  // Asks a hub older than the app to shut down: once per hub version, and
  // only while no pick is in flight.
  void RestartIfOlder(const std::string& version);
  // Whether version `a` is older than `b`, piece by dotted piece.
  static bool Older(std::string_view a, std::string_view b);
  // Takes `everything` and the chords from a settings object.
  void ApplySettings(const js::Value& value);
  // Acts on one push and passes the drawer's on to its page.
  void Event(const std::string& type, const js::Object& message);

 private:
  // A request sent and not yet answered.
  struct Pending {
    Completion done;
    std::optional<Clock::time_point> deadline;  // none: no time-out
  };

  // Request, the answer awaited `within` (none: for as long as the
  // connection stands). The hand-shake waits so: what it learns is lost
  // when it gives up.
  void Send(const std::string& op, const js::Object& params, Completion done,
            std::optional<std::chrono::milliseconds> within);
  // Makes sure a timer falls due by `deadline`.
  void ArmTimeout(Clock::time_point deadline);
  // Fails the requests whose time has passed, and counts the hub as not
  // running until it writes again. `armed` is when the timer was set for.
  void TimedOut(Clock::time_point armed);
  void OnState(const std::shared_ptr<platform::Connection>& c,
               platform::Connection::State state, const std::string& error);
  void Receive(const std::shared_ptr<platform::Connection>& c);
  // Takes every whole line that `data` completes; ends the connection
  // when a line passes deps_.max_line.
  void Drain(std::string_view data);
  // Acts on one message from the hub: a reply or a push.
  // `line` is the text `message` was read from.
  void Handle(std::string_view line, const js::Object& message);
  void Dropped(const std::shared_ptr<platform::Connection>& c);
  void SpawnHubIfMissing();
  void Changed();

  Deps deps_;
  bool connected_ = false;
  std::vector<Session> sessions_;
  std::optional<std::string> everything_;
  int64_t browsers_ = 0;
  std::shared_ptr<platform::Connection> conn_;
  // The hub's bytes cut into lines; what no line took yet waits there.
  MessageSplitter lines_;
  // The hub writes back the number each request went out with.
  static constexpr js::IdForm kIdForm = js::IdForm::kNumber;
  js::RequestIds ids_{kIdForm};
  std::map<js::RequestKey, Pending> pending_;
  std::set<js::RequestKey> pending_picks_;
  // When the earliest time-out timer falls due; none while none is set.
  // (Timers cannot be taken back: one that finds nothing due does
  // nothing.)
  std::optional<Clock::time_point> timeout_at_;
  // A request went unanswered past its time, and the hub has written
  // nothing since: requests fail at once, and connected() says no.
  bool stalled_ = false;
  std::optional<Clock::time_point> last_spawn_;  // none: never
  std::shared_ptr<Child> hub_process_;
  std::optional<std::string> restarted_;
  // Why the last connection failed, as logged: each reason (a hub socket
  // of another user, refused) is logged once until a connection succeeds.
  std::string failure_told_;
  // Outlives every handler that holds a weak copy: they find it gone.
  std::shared_ptr<Hub*> alive_ = std::make_shared<Hub*>(this);
};

}  // namespace kst::mac
