/*
 * Takes a new pick, has it stored, then copies it to the clipboard, adds it to a narration run or
 * pushes it to the connections that watch its session. Slower reading of the pick runs in tasks of
 * its own, which later write into the same shared pick and raise its revision. Such a task is
 * registered in pending_enrichment under the pick's id and takes its own entry out when it ends.
 * The shared state is touched under the hub lock, which blocking calls give up through rt.Block.
 */
#include "hub/picks/delivery.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "hub/picks/clipboard.h"
#include "hub/picks/pick_files.h"
#include "hub/picks/pick_summary.h"
#include "hub/picks/picks.h"
#include "hub/sessions/targets.h"
#include "integrations/enrich.h"
#include "integrations/lib/sources/react_source.h"
#include "js/json.h"
#include "js/number.h"
#include "ref/events.h"

namespace kst::hub {
namespace {

// The integrations' log function: words to the hub log.
integrations::LogFn HubLogFn(Hub& hub) {
  return [log = hub.logger()](std::string_view words) { log.Log(words); };
}

// Each comparison adds 1 or 0, so two browsers and one desktop give 2.
int BrowserCount(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  int browsers = 0;
  for (const ConnRef& c : hub.conns) browsers += c->role == "browser";
  return browsers;
}

// Removes the entry of `id` in `table` if it is still `f`.
void EraseIf(std::map<std::string, task::Future, std::less<>>& table,
             const std::string& id, const task::Future& f) {
  auto it = table.find(id);
  // The entry may belong to another task for the same pick, which must stay registered, so the id
  // alone is not enough to erase it.
  if (it != table.end() && it->second.SameAs(f)) table.erase(it);
}

// Nothing is converted: a number or a missing value gives nullopt, not its text.
std::optional<std::string> OptText(const js::Value& v) {
  if (!v.IsString()) return std::nullopt;
  return v.AsString();
}

std::optional<double> OptNumber(const js::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  return v.AsNumber();
}

}  // namespace

task::Co<Result<PickRef>> DeliverPick(Hub& hub, ConnRef c, js::Object msg) {
  const bool linked = c && c->uplink;
  Result<PickRef> stored = co_await StorePick(hub, std::move(msg), linked);
  if (!stored) co_return stored;
  PickRef pick = std::move(*stored);
  if (c) hub.picks.conns[pick->id] = c;
  if (!linked) EnrichAppPick(hub, pick);
  // Must follow EnrichAppPick: that one overwrites the pick's entry in pending_enrichment, while
  // this one leaves an existing entry alone.
  ExactSource(hub, pick);
  AutoSnapshot(hub, c, pick);

  // Narration wins over the built-in target: a narrated pick goes to the run below, whatever its
  // session.
  if (IsBuiltinTarget(pick->session) && !pick->narrate) {
    // A list and a text of their own: GCC 12 can keep neither a braced
    // list nor a lambda in a coroutine's frame.
    std::vector<PickRef> picks(1, pick);
    CopyText text = [](Hub& h, const std::vector<PickRef>& p) {
      h.AssertHeld();
      return AsCopied(h, p);
    };
    js::Object copied = co_await CopyTo(hub, std::move(picks), std::move(text));
    task::Future f;
    // Settled before it is stored, so whoever takes `copied` finds the result there without
    // waiting.
    f.Settle(js::Value(copied));
    pick->copied = f;
    hub.Log("pick", pick->id, "->", pick->session);
  } else if (pick->narrate) {
    // A run that is stopping still takes the picks of its short pause;
    // a new run, once started, takes them instead.
    if (hub.narration.run) {
      hub.narration.run->picks.push_back(pick);
    } else if (hub.narration.stopping) {
      // With neither a run nor a stopping one, the pick is stored but sent nowhere.
      hub.narration.stopping->picks.push_back(pick);
    }
  } else if (!pick->session.empty()) {
    // The task captures this pointer by value, as it can run after the coroutine's frame is gone.
    task::Runtime* rt = &hub.rt;
    // Reads the ref file and leaves the report to a thread of its own:
    // off the hub lock, and nobody waits for it.
    rt->Later([rt] {
      rt->AssertHeld();
      rt->Block([] { ref::NoteFirstUse(); });
    });
    EmitPicked(hub, pick->session, *pick);
  }
  co_return pick;
}

void EnrichAppPick(Hub& hub, const PickRef& pick) {
  if (pick->data.Get("kind") != js::Value("app")) return;
  // The text and the browser count are taken here, under the lock, because the reading itself runs
  // without it.
  std::string text = js::Stringify(pick->data);
  const int browsers = BrowserCount(hub);
  Hub* h = &hub;
  // The task must know its own future to erase the right entry, but that future exists only once
  // Async returns; the shared holder bridges the two.
  auto self = std::make_shared<task::Future>();
  // The task needs the hub lock, which this task holds, so `self` is set
  // before the task can look at it.
  *self = hub.rt.Async(
      [h, pick, self, text = std::move(text), browsers]() -> Result<js::Value> {
        h->AssertHeld();
        std::optional<integrations::Enrichment> e = h->rt.Block([&] {
          return integrations::EnrichDesktopPick(text, browsers, HubLogFn(*h));
        });
        if (e) {
          // A claimed pick is only logged; its integration and revision stay as they were.
          if (!e->claimed) {
            pick->integration = integrations::EnrichmentObject(*e);
            ++pick->revision;
          }
          const bool read = !js::Nullish(e->context);
          h->Log("integration", pick->id, e->integration,
                 read         ? "read"
                 : e->claimed ? "claimed"
                              : "hint");
        }
        // Reached also when nothing was read, so the entry doesn't outlive the task.
        EraseIf(h->picks.pending_enrichment, pick->id, *self);
        return {};
      });
  hub.picks.pending_enrichment[pick->id] = *self;
}

js::Value ReadAppPick(Hub& hub, const js::Object& msg) {
  const js::Value& data = msg.Get("data");
  if (js::Get(data, "kind") != js::Value("app")) return {};
  // Unlike EnrichAppPick this waits for the reading and returns it, working from the message
  // because no stored pick is involved.
  const std::string text = js::Stringify(data);
  const int browsers = BrowserCount(hub);
  const integrations::LogFn log = HubLogFn(hub);
  std::optional<integrations::Enrichment> e = hub.rt.Block(
      [&] { return integrations::EnrichDesktopPick(text, browsers, log); });
  if (!e || e->claimed) return {};
  return js::Value(integrations::EnrichmentObject(*e));
}

void ExactSource(Hub& hub, const PickRef& pick) {
  if (!pick->react.IsObject()) return;
  // This object shares its contents with pick->react, so the Set and Delete calls in the task
  // change the stored pick without writing it back.
  js::Object react = pick->react.AsObject();
  const js::Value& stacks = react.Get("sourceStacks");
  if (!js::Truthy(react.Get("sourceApprox")) || !stacks.IsArray() ||
      stacks.AsArray().empty()) {
    return;
  }
  std::vector<integrations::lib::Source> sources;
  for (const js::Value& entry : stacks.AsArray()) {
    integrations::lib::Source s;
    s.name = OptText(js::Get(entry, "name"));
    // A missing file or stack becomes an empty string, while a missing name, line or column stays
    // unset.
    s.file = OptText(js::Get(entry, "file")).value_or("");
    s.line = OptNumber(js::Get(entry, "line"));
    s.column = OptNumber(js::Get(entry, "column"));
    s.stack = OptText(js::Get(entry, "stack")).value_or("");
    sources.push_back(std::move(s));
  }
  Hub* h = &hub;
  auto self = std::make_shared<task::Future>();
  *self = hub.rt.Async(
      [h, pick, react, self,
       sources = std::move(sources)]() mutable -> Result<js::Value> {
        h->AssertHeld();
        // The page wrote these stacks: only its web addresses are followed.
        std::optional<integrations::lib::ReactSrc> place = h->rt.Block([&] {
          return integrations::lib::ReactSource(
              sources, "", integrations::lib::FrameOrigin::kWebPage);
        });
        if (place && !place->file.empty()) {
          std::string source = place->file;
          if (place->line && *place->line != 0) {
            source += ":" + js::NumberString(*place->line);
          }
          react.Set("source", source);
          react.Set("sourceApprox", false);
        }
        // The stacks go whether or not a place was found; without one, the guessed source and its
        // sourceApprox flag remain.
        react.Delete("sourceStacks");
        ++pick->revision;
        EraseIf(h->picks.pending_enrichment, pick->id, *self);
        return {};
      });
  // Keeps an entry that is already there; EraseIf in the task then sees a different future and
  // leaves it.
  hub.picks.pending_enrichment.try_emplace(pick->id, *self);
}

void EmitPicked(Hub& hub, const std::string& session, const Pick& pick) {
  const js::Value summary(PickSummary(pick));
  const js::Value push =
      js::NewObject("type", "pending", "session", session, "picked", summary,
                    "picks", js::Array{summary});
  for (const ConnRef& c : hub.conns) {
    if (c->watch == session) hub.Send(*c, push);
  }
}

void PicksChanged(Hub& hub, bool added) {
  PickState& s = hub.picks;
  // Once true it stays true until the push, so a later change that added nothing can't hide an
  // earlier pick.
  s.picks_added = s.picks_added || added;
  // A timer already running covers this change too: changes at 0, 40 and 90 ms give one push, at
  // about 100 ms.
  if (s.picks_timer) return;
  Hub* h = &hub;
  s.picks_timer = hub.rt.After(std::chrono::milliseconds(100), [h] {
    h->AssertHeld();
    PickState& st = h->picks;
    const js::Value push =
        js::NewObject("type", "picks", "added", st.picks_added);
    // Cleared so that the next change starts a new timer; otherwise the check above would return
    // every time and no further push would go out.
    st.picks_timer.reset();
    st.picks_added = false;
    for (const ConnRef& c : h->conns) {
      if (c->role == "desktop") h->Send(*c, push);
    }
  });
}

}  // namespace kst::hub
