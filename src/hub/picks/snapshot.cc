/*
 * Answers a snapshot request for either a selector in a tab or a stored pick. For a pick it first
 * waits for background work, then prefers the saved snapshot, unless motion is asked and the page
 * is still open; otherwise the browser captures the element, and a still capture of a pick is
 * saved for next time. The reply carries the html, whole or as one part of its text form, with the
 * metadata, the pick and, if asked, a fresh screenshot. Connections and picks can change at each
 * co_await, so they are looked up again after one.
 */
#include "hub/picks/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/file.h"
#include "format/kst_cmd.h"
#include "format/lines.h"
#include "hub/clock.h"
#include "hub/commands.h"
#include "hub/picks/pick_files.h"
#include "hub/picks/picks.h"
#include "hub/sessions/routing.h"
#include "hub/sessions/sessions.h"
#include "snaptext/text_form.h"

namespace kst::hub {
namespace {

// How long a snapshot of a pick waits for the pick's background work.
constexpr std::chrono::milliseconds kPickWait{5000};

// The tab of `session` that a selector is looked for in: its active tab,
// else its first; none when the session has no tab (or there is no
// session).
std::optional<js::Value> SessionTab(Hub& hub, const SessionRef& session)
    REQUIRES(hub.mu(), hub_state) {
  if (!session) return std::nullopt;
  std::optional<js::Value> first;
  for (const js::Value& tab : AllTabs(hub)) {
    if (js::Get(tab, "session") != js::Value(session->id)) continue;
    if (js::Truthy(js::Get(tab, "active"))) return js::Get(tab, "tabId");
    // Only remembered, not returned: an active tab of the same session may still follow in the
    // list.
    if (!first) first = js::Get(tab, "tabId");
  }
  return first;
}

// Whether some tab the hub knows is the tab `tab_id` and shows `url`.
bool TabShows(Hub& hub, const js::Value& tab_id, const js::Value& url)
    REQUIRES(hub.mu(), hub_state) {
  // Both sides are compared as numbers, so an id kept as the text "7" matches the number 7. An id
  // that converts to NaN equals no tab, and the answer is then false.
  const double n = js::Number(tab_id);
  for (const js::Value& tab : AllTabs(hub)) {
    if (js::Number(js::Get(tab, "tabId")) == n && js::Get(tab, "url") == url) {
      return true;
    }
  }
  return false;
}

// The browser command "snapshot" for the request `req`.
js::Object SnapshotArgs(const js::Object& req, bool motion) {
  js::Object args = js::NewObject("tabId", req.Get("tabId"), "selector",
                                  req.Get("selector"), "url", req.Get("url"));
  if (motion) args.Set("motion", true);
  return args;
}

// An answer that is not an object becomes an empty one, so the caller can look up html and meta
// without checking its type.
js::Value AsObject(const js::Value& answer) {
  return answer.IsObject() ? answer : js::Value(js::NewObject());
}

}  // namespace

// Gives ids that rise strictly within the process, even when calls share a millisecond or the
// clock steps back. Times of 1000, 1000 and 900 give snap_1000, snap_1001 and snap_1002. When
// another thread changes last in between, the exchange fails and reloads seen, so next is worked
// out again from the newer value.
std::string SelectorSnapshotId(double now_ms) {
  static std::atomic<int64_t> last{0};
  const auto ms = static_cast<int64_t>(now_ms);
  int64_t seen = last.load();
  int64_t next = 0;
  do {
    next = std::max(ms, seen + 1);
  } while (!last.compare_exchange_weak(seen, next));
  return fmt::format("snap_{}", next);
}

task::Co<Result<js::Object>> TakeSnapshot(Hub& hub, ConnRef, js::Object m) {
  SessionRef session;
  if (js::Truthy(m.Get("pid"))) {
    session = co_await EnsureSession(hub, m.Get("pid"));
  }

  // The target: a selector in a tab, or a pick.
  js::Object req;
  PickRef pick;
  // The selector wins when the request names both, and the pick is then left out of the reply.
  if (js::Truthy(m.Get("selector"))) {
    js::Value tab = m.Get("tabId");
    if (!js::Truthy(tab)) {
      std::optional<js::Value> found = SessionTab(hub, session);
      if (!found) {
        co_return Fail("no tab assigned to this session; pass --tab <id>");
      }
      tab = *found;
    }
    req = js::NewObject("tabId", js::Number(tab), "selector", m.Get("selector"),
                        "id", SelectorSnapshotId(Now()));
  } else if (js::Truthy(m.Get("pick"))) {
    const std::string id = js::Str(m.Get("pick"));
    pick = FindPick(hub, id);
    if (!pick) co_return Fail(NoSuchPick(id));
    req = js::NewObject("tabId", pick->tab_id, "selector",
                        pick->data.Get("selector"), "url",
                        pick->data.Get("url"), "id", pick->id);
  } else {
    co_return Fail(format::NeedsID("snapshot"));
  }

  std::optional<Snap> stored;
  if (pick) {
    const std::vector<PickRef> picks = {pick};
    co_await SnapshotsSettled(hub, picks, kPickWait);
    if (auto it = hub.picks.snaps.find(pick->id); it != hub.picks.snaps.end()) {
      // Copied out of the map, because the entry may change or go while the browser is awaited
      // below.
      stored = it->second;
    }
  }

  // Where a browser command goes, chosen afresh each time: the
  // connections may change while one waits.
  const std::string route = pick && !pick->session.empty()
                                ? pick->session
                                : (session ? session->id : "");
  ConnRef prefer;
  if (pick) {
    if (auto it = hub.picks.conns.find(pick->id); it != hub.picks.conns.end()) {
      prefer = it->second;
    }
  }
  const js::Value tab = req.Get("tabId");
  const std::string id = js::Str(req.Get("id"));
  const bool motion = js::Truthy(m.Get("motion"));

  std::optional<js::Value> result;
  // Motion asked of a saved snapshot: captured again while the tab still
  // shows the pick's page, else the saved one serves.
  if (motion && stored) {
    // stored is set only for a pick, so pick is not null here. If no browser is found or its
    // answer fails, result stays empty and the saved snapshot is used next.
    if (ConnRef b = BrowserFor(hub, tab, route, prefer, false);
        b && TabShows(hub, pick->tab_id, pick->data.Get("url"))) {
      const js::Object args = SnapshotArgs(req, true);
      Result<js::Value> answer =
          co_await AskBrowser(hub, b, "snapshot", args, kSnapshotLimit);
      if (answer) {
        result = AsObject(*answer);
        hub.Log("snapshot (motion)", id, req.Get("selector"),
                Kb(js::Str(js::Get(*result, "html"))));
      } else {
        hub.Log("snapshot with motion failed; using the stored one", id,
                answer.error());
      }
    }
  }
  if (!result && stored) {
    if (Result<std::string> html = ReadFile(stored->file)) {
      result = js::Value(js::NewObject("html", std::move(*html), "meta",
                                       stored->meta, "stored", true));
    } else {
      // The entry points to a file that can no longer be read. Without it, later requests do not
      // try the file again, and this one goes on to ask the browser.
      hub.picks.snaps.erase(pick->id);
    }
  }
  if (!result) {
    ConnRef b = BrowserFor(hub, tab, route, prefer, false);
    if (!b) co_return Fail("browser extension is not connected");
    const js::Object args = SnapshotArgs(req, motion);
    Result<js::Value> answer =
        co_await AskBrowser(hub, b, "snapshot", args, kSnapshotLimit);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    result = AsObject(*answer);
    hub.Log("snapshot", id, req.Get("selector"),
            Kb(js::Str(js::Get(*result, "html"))));
    // A snapshot with motion shows one moment; the saved one stays still.
    if (pick && !motion && FindPick(hub, pick->id) == pick) {
      if (Status saved = co_await SaveSnapshot(hub, pick, *result); !saved) {
        hub.Log("snapshot not saved", pick->id, saved.error());
      }
    }
  }

  // May refer into result, so result must stay as it is until the reply is built.
  const js::Value& meta = js::Get(*result, "meta");
  js::Object reply = js::NewObject("id", req.Get("id"));
  if (js::Truthy(m.Get("text"))) {
    snaptext::PartRef ref;
    if (pick) {
      // For a pick, the command for another part names the pick, for example "snapshot kst_2
      // --text --part 2", and can be served from the saved file. A selector has nothing saved
      // under its id.
      ref = [cmd = format::KstCmd(), id](int64_t n) {
        return fmt::format("{} snapshot {} --text --part {}", cmd, id, n);
      };
    } else {
      ref = [](int64_t n) {
        return fmt::format(
            "the same command with --part {} (captures the element again)", n);
      };
    }
    // Compacting a large page takes a while: other messages go on.
    const std::string html = js::Str(js::Get(*result, "html"));
    // Taken out before the block, like html, so that the work inside uses only locals of this call
    // and no hub state that others may be changing.
    const js::Value part_asked = m.Get("part");
    snaptext::TextPart part = hub.rt.Block([&] {
      return snaptext::Text(html, id, part_asked, snaptext::kTextBudget, ref,
                            meta);
    });
    reply.Set("html", std::move(part.text));
    reply.Set("part", part.part);
    reply.Set("parts", part.parts);
  } else {
    reply.Set("html", js::Get(*result, "html"));
  }
  reply.Set("meta", meta);
  reply.Set("stored", js::Truthy(js::Get(*result, "stored")));
  if (pick) {
    reply.Set("pick", js::NewObject("id", pick->id, "createdAt",
                                    pick->created_at, "data", pick->data,
                                    "react", js::Or(pick->react, js::null)));
  } else {
    reply.Set("pick", js::null);
  }
  reply.Set("shot", pick && !pick->shot.empty() ? js::Value(pick->shot)
                                                : js::Value(js::null));
  js::Value png = js::null;
  if (js::Truthy(m.Get("freshShot"))) {
    png = co_await CleanShot(hub, req, tab, route, prefer, false);
  }
  reply.Set("png", std::move(png));
  co_return reply;
}

}  // namespace kst::hub
