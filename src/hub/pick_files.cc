/*
 * Makes and stores what belongs to a pick beyond its own data: page snapshots, thumbnails and
 * files on disk. Slow work runs in runtime tasks, and its futures are kept in the hub's pick
 * state, where later callers find them to wait on or share. That state is touched with the hub
 * lock held, while file writes queued by PickFile and thumbnail conversions run inside the
 * runtime's blocking calls.
 */
#include "hub/pick_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/subprocess.h"
#include "base/base64.h"
#include "hub/commands.h"
#include "hub/picks.h"
#include "paths/paths.h"

namespace kst::hub {
namespace {

// Every enrichment may take this long, whatever the caller's limit.
constexpr std::chrono::milliseconds kEnrichmentWait{5000};

// The converter that makes thumbnails, and how long it may take.
constexpr std::string_view kSips = "/usr/bin/sips";
constexpr std::chrono::milliseconds kThumbLimit{10000};

// The thumbnail of the PNG file `shot`, made at `out`; null when the
// converter is missing or fails or its output cannot be read. `out` is
// gone afterwards. Blocks.
js::Value MakeThumbnail(const std::string& shot, const std::string& out) {
  RunOptions run;
  run.argv = {std::string(kSips), "-Z", "160", "-s", "format", "jpeg", "-s",
              "formatOptions", "75", shot, "--out", out};
  run.timeout = kThumbLimit;
  Result<ProcessResult> done = RunProcess(run);
  js::Value thumb = js::null;
  if (done && done->ok()) {
    if (Result<std::string> jpeg = ReadFile(out)) {
      thumb = "data:image/jpeg;base64," + EncodeBase64(*jpeg);
    }
  }
  unlink(out.c_str());
  return thumb;
}

}  // namespace

// Marks the pick as pending and asks the browser for its element in a background task, so the
// caller does not wait. Without a connection, a selector or a tab there is nothing to ask for, and
// the pick is left as it was.
void AutoSnapshot(Hub& hub, const ConnRef& c, const PickRef& pick) {
  // A React pick whose source the extension knows is read from its source.
  if (!c || js::Truthy(js::Get(pick->react, "source")) ||
      !js::Truthy(pick->data.Get("selector")) || js::Nullish(pick->tab_id)) {
    return;
  }
  pick->snapshot = "pending";
  const auto start = std::chrono::steady_clock::now();
  js::Object args =
      js::NewObject("tabId", pick->tab_id, "selector",
                    pick->data.Get("selector"), "url", pick->data.Get("url"));
  Hub* h = &hub;
  auto self = std::make_shared<task::Future>();
  // The task needs the hub lock, which this task holds, so `self` is set
  // before the task can look at it.
  *self = hub.rt.Async([h, c, pick, args, start, self]() -> Result<js::Value> {
    h->AssertHeld();
    Result<js::Value> answer =
        AskBrowser(*h, c, "snapshot", args, kSnapshotLimit);
    if (!answer) {
      // Only a pending mark is turned to false, so a value set while the browser was being asked
      // survives this failure.
      if (pick->snapshot == js::Value("pending")) pick->snapshot = false;
      h->Log("auto snapshot failed", pick->id, answer.error());
    } else if (FindPick(*h, pick->id) == pick) {
      // Reached only if the store still holds this same pick; one that left during the wait gets
      // no file and no entry.
      SaveSnapshot(*h, *pick, *answer);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      h->Log("auto snapshot", pick->id,
             Kb(js::Str(js::Get(*answer, "html"))),
             fmt::format("{}ms", took.count()));
    }
    auto it = h->picks.pending_snapshots.find(pick->id);
    // A later call for the same pick may have put its own future under this id, so the task
    // removes the entry only if it is its own.
    if (it != h->picks.pending_snapshots.end() && it->second.SameAs(*self)) {
      h->picks.pending_snapshots.erase(it);
    }
    return {};
  });
  hub.picks.pending_snapshots[pick->id] = *self;
}

void SaveSnapshot(Hub& hub, Pick& pick, const js::Value& result) {
  const std::string dir = paths::Join({paths::Snapshots(), "picks"});
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Set on each save, because directories that already exist keep their old mode when
  // create_directories runs.
  chmod(paths::Snapshots().c_str(), 0700);
  chmod(dir.c_str(), 0700);
  const std::string file = paths::Join({dir, pick.id + ".html"});
  (void)WriteFileAtomic(file, js::Str(js::Get(result, "html")), 0600);
  hub.picks.snaps[pick.id] = Snap{file, js::Get(result, "meta")};
  pick.snapshot = true;
}

// Gathers the unfinished snapshot and enrichment futures of the given picks and waits for them
// together under one limit. Picks with neither cost nothing.
void SnapshotsSettled(Hub& hub, const std::vector<PickRef>& picks,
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
  if (futures.empty()) return;
  // One enriching pick raises the limit for the whole wait: 2000 ms becomes 5000 ms, while 8000 ms
  // stays.
  if (enriching && limit < kEnrichmentWait) limit = kEnrichmentWait;
  hub.rt.SettledWithin(limit, std::move(futures));
}

// Queues a write of the file, or its removal when there is no content. Each path waits at most
// once and the newest request wins: a write followed by a removal before the worker gets there
// ends as the removal alone. A single worker drains the queue, so two operations on one path never
// overlap here.
void PickFile(Hub& hub, std::string path,
              std::optional<std::string> content) {
  PickState& s = hub.picks;
  auto waiting = std::ranges::find(s.file_work, path,
                                   [](const auto& w) { return w.first; });
  if (waiting != s.file_work.end()) {
    waiting->second = std::move(content);
  } else {
    s.file_work.emplace_back(std::move(path), std::move(content));
  }
  if (s.file_worker) return;
  s.file_worker = true;
  Hub* h = &hub;
  hub.rt.Later([h] {
    h->AssertHeld();
    PickState& work = h->picks;
    while (!work.file_work.empty()) {
      // Taken off the queue before blocking, so a request for the same path arriving meanwhile
      // becomes a new entry and runs afterwards.
      auto [file, text] = std::move(work.file_work.front());
      work.file_work.pop_front();
      h->rt.Block([&] {
        if (text) {
          (void)WriteFileAtomic(file, *text, 0600);
        } else {
          unlink(file.c_str());
        }
      });
    }
    work.file_worker = false;
  });
}

// The future is stored at once, so callers that come during the conversion share it instead of
// starting another on the same output file. A null result is kept as well, and is not tried again
// while the entry stays.
task::Future ThumbOf(Hub& hub, const PickRef& pick) {
  if (pick->shot.empty()) {
    task::Future none;
    none.Settle(js::Value(js::null));
    return none;
  }
  if (auto it = hub.picks.thumbs.find(pick->id);
      it != hub.picks.thumbs.end()) {
    return it->second;
  }
  const std::string shot = pick->shot;
  const std::string out =
      paths::Join({paths::Shots(), pick->id + ".thumb.jpg"});
  task::Runtime* rt = &hub.rt;
  task::Future f = rt->Async([rt, shot, out]() -> Result<js::Value> {
    rt->AssertHeld();
    return rt->Block([&] { return MakeThumbnail(shot, out); });
  });
  hub.picks.thumbs[pick->id] = f;
  return f;
}

std::string Kb(std::string_view text) {
  // Adding 0.5 before the cast cuts off the fraction rounds to the nearest: a length of 1536 gives
  // 2 KB, and 500 gives 0 KB.
  const double n = static_cast<double>(js::Len(text)) / 1024 + 0.5;
  return fmt::format("{} KB", static_cast<int64_t>(n));
}

}  // namespace kst::hub
