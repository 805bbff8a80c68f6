#include "hub/picks/pick_files.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/limits.h"
#include "hub/commands.h"
#include "hub/file_writes.h"
#include "hub/picks/picks.h"
#include "hub/sessions/routing.h"
#include "js/footprint.h"
#include "js/strings.h"
#include "thumb/thumbnailer.h"

namespace kst::hub {
namespace {

// Every enrichment may take this long, whatever the caller's limit.
constexpr std::chrono::milliseconds kEnrichmentWait{5000};

// The thumbnailer of this platform, for hubs not given one of their own.
std::shared_ptr<thumb::Thumbnailer> SystemThumbnailer() {
  static const std::shared_ptr<thumb::Thumbnailer> system = thumb::System();
  return system;
}

}  // namespace

namespace {

// Asks `c` for the snapshot of `pick` and saves it (see AutoSnapshot);
// `self` is the future of this run, to be let go of once it ends.
task::Co<Result<js::Value>> AskForSnapshot(
    Hub& hub, ConnRef c, PickRef pick, js::Object args,
    std::chrono::steady_clock::time_point start,
    std::shared_ptr<task::Future> self) REQUIRES(hub.mu(), hub_state) {
  Result<js::Value> answer =
      co_await AskBrowser(hub, c, "snapshot", args, kSnapshotLimit);
  if (!answer) {
    if (pick->snapshot == js::Value("pending")) {
      pick->snapshot = false;
      ++pick->revision;
    }
    hub.Log("auto snapshot failed", pick->id, answer.error());
  } else if (FindPick(hub, pick->id) == pick) {
    if (Status saved = co_await SaveSnapshot(hub, pick, *answer); !saved) {
      // The agent must not be sent for a file that is not there.
      if (pick->snapshot == js::Value("pending")) {
        pick->snapshot = false;
        ++pick->revision;
      }
      hub.Log("auto snapshot failed", pick->id, saved.error());
    } else {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      hub.Log("auto snapshot", pick->id, Kb(js::Str(js::Get(*answer, "html"))),
              fmt::format("{}ms", took.count()));
    }
  }
  auto it = hub.picks.pending_snapshots.find(pick->id);
  if (it != hub.picks.pending_snapshots.end() && it->second.SameAs(*self)) {
    hub.picks.pending_snapshots.erase(it);
  }
  co_return js::Value();
}

}  // namespace

void AutoSnapshot(Hub& hub, const ConnRef& c, const PickRef& pick) {
  // A React pick whose source the extension knows is read from its source.
  if (!c || js::Truthy(js::Get(pick->react, "source")) ||
      !js::Truthy(pick->data.Get("selector")) || js::Nullish(pick->tab_id)) {
    return;
  }
  pick->snapshot = "pending";
  ++pick->revision;
  const js::Object args =
      js::NewObject("tabId", pick->tab_id, "selector",
                    pick->data.Get("selector"), "url", pick->data.Get("url"));
  auto self = std::make_shared<task::Future>();
  // It runs once this task has let the lock go, so `self` is set before
  // it can look.
  *self = hub.rt.Async(AskForSnapshot(hub, c, pick, args,
                                      std::chrono::steady_clock::now(), self));
  hub.picks.pending_snapshots[pick->id] = *self;
}

task::Co<Status> SaveSnapshot(Hub& hub, PickRef pick, js::Value result) {
  const js::Value& meta = js::Get(result, "meta");
  if (pick->bytes + js::Footprint(meta) > kPickBytes) {
    co_return Failf(
        "its metadata is too large to keep: the hub keeps at most {} of a "
        "pick besides its visible text",
        BoundText(kPickBytes));
  }
  const std::string file = SnapshotFile(hub, *pick);
  std::vector<std::string> folders = {hub.HomePath("snapshots"),
                                      hub.HomePath("snapshots/picks")};
  if (Status written =
          co_await WriteFile(hub, file, js::Str(js::Get(result, "html")),
                             AtomicWrite{.mode = 0600}, std::move(folders));
      !written) {
    co_return written;
  }
  // Evicted meanwhile: nothing is kept for it, and the file goes with the
  // rest of its files (its removal was asked after this write).
  if (!pick->held) co_return Fail("the pick has left the store");
  hub.picks.snaps[pick->id] = Snap{file, meta};
  pick->snapshot = true;
  ++pick->revision;
  co_return Status();
}

task::Runtime::Awaited SnapshotsSettled(Hub& hub,
                                        const std::vector<PickRef>& picks,
                                        std::chrono::milliseconds limit) {
  std::vector<task::Future> futures;
  bool enriching = false;
  for (const PickRef& p : picks) {
    if (auto it = hub.picks.pending_snapshots.find(p->id);
        it != hub.picks.pending_snapshots.end()) {
      futures.push_back(it->second);
    }
    if (auto it = hub.picks.pending_enrichment.find(p->id);
        it != hub.picks.pending_enrichment.end()) {
      futures.push_back(it->second);
      enriching = true;
    }
  }
  if (enriching && limit < kEnrichmentWait) limit = kEnrichmentWait;
  return hub.rt.AwaitSettledWithin(limit, std::move(futures));
}

task::Co<js::Value> CleanShot(Hub& hub, js::Object req, js::Value tab,
                              std::string session, ConnRef prefer,
                              bool local_only) {
  ConnRef browser = BrowserFor(hub, tab, session, prefer, local_only);
  if (!browser || !js::Truthy(req.Get("selector"))) co_return js::null;
  const js::Object args =
      js::NewObject("tabId", req.Get("tabId"), "selector", req.Get("selector"),
                    "url", req.Get("url"));
  Result<js::Value> answer =
      co_await AskBrowser(hub, browser, "shot", args, kCommandLimit);
  if (!answer) {
    hub.Log("share screenshot failed", req.Get("id"), answer.error());
    co_return js::null;
  }
  const js::Value& png = js::Get(*answer, "png");
  co_return js::Truthy(png) ? png : js::Value(js::null);
}

task::Future ThumbOf(Hub& hub, const PickRef& pick) {
  if (pick->shot.empty()) {
    task::Future none;
    none.Settle(js::Value(js::null));
    return none;
  }
  if (auto it = hub.picks.thumbs.find(pick->id); it != hub.picks.thumbs.end()) {
    return it->second;
  }
  std::shared_ptr<thumb::Thumbnailer> maker = hub.options().thumbnailer;
  if (!maker) maker = SystemThumbnailer();
  const std::string shot = pick->shot;
  const std::string scratch = hub.HomePath("shots/" + pick->id + ".thumb.jpg");
  task::Runtime* rt = &hub.rt;
  task::Future f = rt->Async([rt, maker, shot, scratch]() -> Result<js::Value> {
    rt->AssertHeld();
    return rt->Block([&]() -> js::Value {
      Result<std::string> jpeg = maker->Make(shot, scratch);
      if (!jpeg) return js::null;
      return thumb::DataUrl(*jpeg);
    });
  });
  hub.picks.thumbs[pick->id] = f;
  return f;
}

std::string Kb(std::string_view text) {
  const double n = static_cast<double>(js::Len(text)) / 1024 + 0.5;
  return fmt::format("{} KB", static_cast<int64_t>(n));
}

}  // namespace kst::hub
