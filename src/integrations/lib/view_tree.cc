/*
 * Keeps the last view tree and the last probed orientation of each device serial in one
 * process-wide cache, filled by detached threads. Refresh and Probe threads are announced by a
 * OneShot in the entry, so later callers wait on it instead of starting adb again. The workers run
 * adb without the lock, then store the result, clear the OneShot and fire it in one locked step.
 * CachedTree and Orientation decide by age whether to answer from the cache, start work or wait,
 * and LiveTree combines the two and withholds a tree whose rotation differs from the display's.
 */
#include "integrations/lib/view_tree.h"

#include <re2/re2.h>

#include <charconv>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "integrations/lib/adb.h"
#include "integrations/lib/ui_server.h"
#include "task/mutex.h"
#include "task/one_shot.h"

namespace kst::integrations::lib {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// LiveTree also writes this value into a tree's time to mark it stale.
constexpr Clock::time_point kNeverProbed{};
// How old a tree may be while the device's server runs, and otherwise.
constexpr milliseconds kFreshWithServer{300};
constexpr milliseconds kFreshWithout{2500};
constexpr milliseconds kFreshOrientation{400};
// A dump in another rotation than one probed this recently caught the
// display turning: it is taken again this much later.
constexpr milliseconds kTurningWindow{3000};
constexpr milliseconds kTurningRetry{300};

using Signal = std::shared_ptr<task::OneShot>;

struct TreeState {
  Tree tree;
  // Set by the first dump that succeeds. Refresh creates the entry before that, so finding an
  // entry does not mean there is a tree.
  bool dumped = false;
  Signal next;  // the refresh running, or null
};

struct OrientState {
  View view;
  Clock::time_point at = kNeverProbed;  // of the last probe
  Signal next;                          // the probe running, or null
};

// The device-tree lock and the two caches it guards.
struct Cache {
  task::Mutex mu;
  std::map<std::string, TreeState, std::less<>> trees GUARDED_BY(mu);
  std::map<std::string, OrientState, std::less<>> orients GUARDED_BY(mu);
};

// The cache is not destroyed at exit, so detached workers still running then do not touch a dead
// mutex or map.
Cache& C() {
  static Cache* cache = new Cache;
  return *cache;
}

const RE2& DumpRotation() {
  static const RE2* re = new RE2(R"re(<hierarchy[^>]*\brotation="(\d)")re");
  return *re;
}
// Takes the number with or without the ROTATION_ prefix: "mRotation=3" gives 3,
// "mRotation=ROTATION_270" gives 270. Probe brings both to quarter turns.
const RE2& DumpsysRotation() {
  static const RE2* re = new RE2(R"(mRotation=(?:ROTATION_)?(\d+))");
  return *re;
}

std::optional<int> TurnOf(const std::optional<std::string>& gravity) {
  if (!gravity || gravity->empty()) return std::nullopt;
  return TurnFromGravity(*gravity);
}

Signal Refresh(const std::string& adb, const std::string& serial);

// Body of the refresh thread. It takes its arguments by value because it outlives the caller,
// while the two jobs may refer to them since both are collected before it returns.
void RunRefresh(std::string adb, std::string serial, std::optional<Size> noted,
                Signal signal) {
  auto dump_job = std::async(std::launch::async, [&] {
    std::optional<std::string> dump =
        ServerDump(adb, serial, milliseconds(1500));
    // The server gets 1.5 s, then the plain dump up to 3 s more, so a waiting caller may be held
    // for about 4.5 s.
    if (!dump) dump = DumpUI(adb, serial, milliseconds(3000));
    return dump;
  });
  auto gravity_job = std::async(std::launch::async, [&] {
    return ADB(adb, serial, {"emu", "sensor", "get", "acceleration"},
               milliseconds(800));
  });
  // The display size only until it is known.
  std::optional<std::string> wm;
  if (!noted)
    wm = ADB(adb, serial, {"shell", "wm", "size"}, milliseconds(1500));
  std::optional<std::string> dump = dump_job.get();
  std::optional<std::string> gravity = gravity_job.get();

  task::MutexLock l(&C().mu);
  TreeState& entry = C().trees[serial];
  if (dump) {
    // Stays 0 when the dump carries no rotation attribute.
    int rotation = 0;
    RE2::PartialMatch(*dump, DumpRotation(), &rotation);
    auto o = C().orients.find(serial);
    if (o != C().orients.end() && o->second.view.rotation &&
        *o->second.view.rotation != rotation && o->second.at != kNeverProbed &&
        Clock::now() - o->second.at < kTurningWindow) {
      // A thread of its own is needed: Refresh takes the lock held here, and until next is cleared
      // below it would only join this same refresh. For example, a probe one second ago said 1 and
      // this dump says 0, so another dump follows 300 ms later.
      std::thread([adb, serial] {
        std::this_thread::sleep_for(kTurningRetry);
        Refresh(adb, serial);
      }).detach();
    }
    std::optional<Size> size = noted;
    if (!size && wm) size = ParseWmSize(*wm);
    // If `wm size` failed too, a size already stored is kept rather than lost.
    if (!size) size = entry.tree.size;
    entry.tree =
        Tree{Clock::now(), ParseUIXML(*dump), size, rotation, TurnOf(gravity)};
    entry.dumped = true;
  }
  // A failed dump leaves the stored tree as it was.
  entry.next.reset();
  // Fired after a failed dump as well, or the waiters would hang. As next is already cleared, a
  // woken caller that asks again starts a new refresh.
  signal->Fire();
}

// Joins the running refresh or starts one, and returns the signal to wait on. It takes the lock
// itself, so the caller must not hold it. The signal says that the refresh ended, not that it
// brought a tree.
Signal Refresh(const std::string& adb, const std::string& serial) {
  task::MutexLock l(&C().mu);
  TreeState& entry = C().trees[serial];
  if (entry.next) return entry.next;
  entry.next = std::make_shared<task::OneShot>();
  std::thread(RunRefresh, adb, serial, entry.tree.size, entry.next).detach();
  return entry.next;
}

// Returns a copy, so callers can read it without the lock while a refresh replaces the stored
// tree.
std::optional<Tree> Snapshot(const std::string& serial) {
  task::MutexLock l(&C().mu);
  auto it = C().trees.find(serial);
  if (it == C().trees.end() || !it->second.dumped) return std::nullopt;
  return it->second.tree;
}

void Probe(std::string adb, std::string serial, Signal signal) {
  auto gravity_job = std::async(std::launch::async, [&] {
    return ADB(adb, serial, {"emu", "sensor", "get", "acceleration"},
               milliseconds(600));
  });
  std::optional<std::string> displays = ADB(
      adb, serial, {"shell", "dumpsys window displays | grep -m1 mRotation"},
      milliseconds(800));
  std::optional<std::string> gravity = gravity_job.get();
  View view;
  view.turn = TurnOf(gravity);
  std::string digits;
  if (displays && RE2::PartialMatch(*displays, DumpsysRotation(), &digits)) {
    long long r = 0;
    auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), r);
    // A number too long for the type leaves the rotation unknown, and the bound keeps the cast to
    // int in range. So 270 becomes 3, and 3 stays 3.
    if (ec == std::errc() && r < (1LL << 30)) {
      // Some systems write degrees (ROTATION_270), others quarter turns.
      view.rotation = static_cast<int>(r >= 90 ? r / 90 : r);
    }
  }
  task::MutexLock l(&C().mu);
  OrientState& entry = C().orients[serial];
  // A failed probe is remembered like any other, so that it is not
  // repeated at once.
  entry.view = view;
  entry.at = Clock::now();
  entry.next.reset();
  signal->Fire();
}

}  // namespace

std::optional<Tree> CachedTree(const std::string& adb,
                               const std::string& serial) {
  std::optional<Tree> snap = Snapshot(serial);
  // A tree without a size counts as missing: the caller waits for a refresh, which asks for the
  // size again.
  if (snap && snap->size) {
    const bool up = ServerUp(serial);
    const milliseconds limit = up ? kFreshWithServer : kFreshWithout;
    if (Clock::now() - snap->at > limit) {
      Signal refreshed = Refresh(adb, serial);
      // Without a server the refresh (which starts one) runs on, and the
      // stale tree serves meanwhile.
      if (!up) return snap;
      refreshed->Wait();
    }
  } else {
    Refresh(adb, serial)->Wait();
  }
  // After a failed refresh this is still the older tree, so callers that care about its age must
  // look at its time.
  return Snapshot(serial);
}

View Orientation(const std::string& adb, const std::string& serial,
                 bool fresh) {
  Signal probe;
  {
    task::MutexLock l(&C().mu);
    OrientState& entry = C().orients[serial];
    // Read before a probe is started, so a first caller waits below instead of getting an empty
    // view.
    const bool probed = entry.at != kNeverProbed;
    if (!fresh && probed && Clock::now() - entry.at < kFreshOrientation) {
      return entry.view;
    }
    if (!entry.next) {
      entry.next = std::make_shared<task::OneShot>();
      std::thread(Probe, adb, serial, entry.next).detach();
    }
    if (!fresh && probed) return entry.view;
    // Copied under the lock, because Probe clears the entry's pointer when it finishes.
    probe = entry.next;
  }
  probe->Wait();
  task::MutexLock l(&C().mu);
  return C().orients[serial].view;
}

LiveView LiveTree(const std::string& adb, const std::string& serial,
                  bool wait) {
  // Runs beside CachedTree, so the two waits overlap instead of adding up.
  auto orientation = std::async(std::launch::async,
                                [&] { return Orientation(adb, serial, wait); });
  std::optional<Tree> tree = CachedTree(adb, serial);
  const View view = orientation.get();
  // With no probed rotation the tree's own is taken, so such a tree matches and is returned.
  const int current = view.rotation ? *view.rotation
                      : tree        ? tree->rotation
                                    : 0;
  if (!tree || tree->rotation == current) {
    std::optional<int> turn = view.turn;
    if (!turn && tree) turn = tree->turn;
    return LiveView{std::move(tree), turn, current};
  }
  // Dumped in another rotation: every later read must take it for stale.
  {
    task::MutexLock l(&C().mu);
    C().trees[serial].tree.at = kNeverProbed;
  }
  // This may join a refresh begun before the display turned, which can bring the old rotation
  // again. That is why the new tree is compared once more, and why even a waiting caller can get
  // none.
  Signal refreshed = Refresh(adb, serial);
  if (wait) {
    refreshed->Wait();
    std::optional<Tree> fresh = Snapshot(serial);
    if (fresh && fresh->rotation == current) {
      return LiveView{std::move(fresh), view.turn, current};
    }
  }
  return LiveView{std::nullopt, view.turn, current};
}

}  // namespace kst::integrations::lib
