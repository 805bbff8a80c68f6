#include "hub/picks/pick_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "format/kst_cmd.h"
#include "format/lines.h"
#include "hub/machines/links.h"
#include "hub/narration/narration_state.h"
#include "hub/picks/clipboard.h"
#include "hub/picks/delivery.h"
#include "hub/picks/pick_files.h"
#include "hub/picks/pick_summary.h"
#include "hub/picks/picks.h"
#include "hub/sessions/sessions.h"
#include "hub/sessions/targets.h"
#include "integrations/hover.h"
#include "js/json.h"
#include "js/strings.h"
#include "proc/harness.h"
#include "proc/process.h"

namespace kst::hub {

task::Co<Result<js::Value>> OpPick(Hub& hub, ConnRef c, js::Object m) {
  c->last_active = Now();
  const js::Value& session = m.Get("session");
  std::string target = session.IsString() ? session.AsString() : "";
  const bool narrated = js::Truthy(m.Get("narrate"));

  // With no agent session at all a pick that names none has no better
  // place than the clipboard. The request is this message's own object,
  // read by nobody else: it is changed in place, since a copy would copy
  // the screenshot's text too.
  js::Object req = m;
  bool to_clipboard = false;
  if (!narrated && !c->uplink && !IsBuiltinTarget(target) &&
      !hub.sessions.store.Has(target) && hub.sessions.store.Len() == 0) {
    req.Set("session", kClipboard);
    target = kClipboard;
    to_clipboard = true;
  }

  if (SessionRef remote = hub.sessions.store.Get(target);
      remote && !remote->host.empty() && !narrated) {
    // The other machine cannot read an app that runs here. A pick that
    // came over a link goes on with what was read where it was made: its
    // pid means nothing here. Only a hub vouches for what travels, never
    // the client that picked.
    if (!c->uplink) {
      js::Value read = ReadAppPick(hub, req);
      if (read.IsUndefined()) {
        req.Delete("integration");
      } else {
        req.Set("integration", std::move(read));
      }
    }
    Result<js::Value> answer = co_await ForwardPick(hub, remote, req);
    if (!answer) co_return Fail(answer.error());
    co_return js::NewObject(
        "id", answer->IsObject() ? js::Get(*answer, "id") : js::Value(),
        "session", target, "label", remote->label);
  }

  Result<PickRef> delivered = co_await DeliverPick(hub, c, req);
  if (!delivered) co_return Fail(std::move(delivered.error()));
  const PickRef pick = std::move(*delivered);
  if (!target.empty() && !narrated && !to_clipboard) {
    hub.picks.last_pick_session = target;
  }

  js::Value label = js::null;
  if (SessionRef s = hub.sessions.store.Get(target)) {
    label = s->label;
  } else if (std::optional<std::string> builtin = BuiltinLabel(target)) {
    label = *builtin;
  }
  js::Object reply = js::NewObject("id", pick->id, "session",
                                   req.Get("session"), "label", label);
  // The copy result holds the whole stack's text of its moment, and the
  // stack keeps every pick it copied: once in the reply, the pick lets it
  // go, or a stack never pasted grows with the square of its copies.
  if (std::optional<task::Future> f =
          std::exchange(pick->copied, std::nullopt)) {
    Result<js::Value> copied = co_await hub.rt.Await(*f);
    if (copied && copied->IsObject()) {
      for (const auto& [key, value] : copied->AsObject().Entries()) {
        reply.Set(key, value);
      }
    }
  }
  co_return reply;
}

Result<js::Value> OpInspect(Hub& hub, const ConnRef&, const js::Object& m) {
  const js::Value& data = m.Get("data");
  const std::string text =
      js::Stringify(js::Truthy(data) ? data : js::Value(js::NewObject()));
  std::optional<integrations::HoverResult> hit = hub.rt.Block([&] {
    return integrations::InspectDesktopPoint(
        text, [log = hub.logger()](std::string_view words) { log.Log(words); });
  });
  return js::NewObject("hit", hit ? js::Value(integrations::HoverObject(*hit))
                                  : js::Value(js::null));
}

namespace {

constexpr std::chrono::milliseconds kTakeWait{2000};
constexpr size_t kRecentPicks = 20;

// One entry of the recent list before it is built: a pick or a finished
// narration, its time and its place in the list.
struct Item {
  PickRef pick;
  const NarrationDone* narration = nullptr;
  double at = 0;
  size_t i = 0;
};

}  // namespace

task::Co<Result<js::Value>> OpTake(Hub& hub, ConnRef, js::Object m) {
  SessionRef session = co_await EnsureSession(hub, m.Get("pid"));
  if (!session) {
    co_return js::NewObject("session", js::null, "picks", js::Array{});
  }
  if (js::Truthy(m.Get("prompt"))) NotePrompt(hub, *session, m.Get("prompt"));
  std::set<std::string, std::less<>> wanted;
  for (const js::Value& id : js::Arr(m.Get("ids"))) {
    if (id.IsString()) wanted.insert(id.AsString());
  }
  std::vector<PickRef> picks;
  for (const PickRef& p : hub.picks.store) {
    if (p->session == session->id && wanted.contains(p->id)) {
      picks.push_back(p);
    }
  }
  co_await SnapshotsSettled(hub, picks, kTakeWait);
  co_return js::NewObject("session", PublicSession(*session), "picks",
                          PickObjs(picks));
}

task::Co<Result<js::Value>> OpWatch(Hub& hub, ConnRef c, js::Object m) {
  // A program this user may not signal is none of their agents (under su
  // the program above a shell is root's): its watch would end at its first
  // look, and its session would stay offered to the browser with nobody
  // watching it.
  if (const int64_t pid = PidOf(m.Get("pid"));
      pid != 0 && proc::IsAnotherUsers(pid)) {
    const std::string name =
        hub.rt.Block([pid] { return proc::HarnessName(pid); });
    co_return Fail(format::AnotherUsersProgram(name, pid));
  }
  SessionRef session = co_await EnsureSession(hub, m.Get("pid"));
  if (!session) co_return Fail("no agent session found for this process");
  c->watch = session->id;
  co_return js::Value(PublicSession(*session));
}

Result<js::Value> OpRead(Hub& hub, const ConnRef&, const js::Object& m) {
  const js::Value& id = m.Get("pick");
  if (!js::Truthy(id)) return Fail(format::NeedsID("read"));
  PickRef pick = FindPick(hub, js::Str(id));
  if (!pick) return Fail(NoSuchPick(js::Str(id)));
  auto content = hub.picks.content.find(pick->id);
  if (content == hub.picks.content.end() && pick->text_let_go) {
    return Failf(
        "{}'s text was let go to keep the hub's memory bounded: pick it "
        "again, or use {} snapshot {} --text",
        pick->id, format::KstCmd(), pick->id);
  }
  if (content == hub.picks.content.end()) {
    return Failf(
        "{} was picked with an older extension and has no text to read: "
        "pick it again, or use {} snapshot {} --text",
        pick->id, format::KstCmd(), pick->id);
  }
  js::Object data = js::NewObject();
  for (const char* key : {"tag", "name", "url", "title", "selector"}) {
    if (pick->data.Has(key)) data.Set(key, pick->data.Get(key));
  }
  return js::NewObject("id", pick->id, "createdAt", pick->created_at, "data",
                       data, "content", content->second);
}

Result<js::Value> OpRecentPicks(Hub& hub, const ConnRef&, const js::Object&) {
  std::vector<Item> items;
  for (const PickRef& p : hub.picks.store) {
    if (!p->narrate && p->narration.empty()) {
      items.push_back({p, nullptr, p->created_at, items.size()});
    }
  }
  // Copies: the list may change while thumbnails are made.
  const std::deque<NarrationDone> narrations = hub.narration.done;
  for (const NarrationDone& n : narrations) {
    items.push_back({nullptr, &n, n.created_at, items.size()});
  }
  // Newest first; of equal times the later in the list first (a
  // narration before a pick of its time). Places are distinct, so the
  // order is total.
  std::ranges::sort(items, [](const Item& a, const Item& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.i > b.i;
  });
  if (items.size() > kRecentPicks) items.resize(kRecentPicks);

  std::vector<task::Future> thumbs;
  for (const Item& item : items) {
    const PickRef first =
        item.pick ? item.pick
                  : (item.narration->picks.empty() ? nullptr
                                                   : item.narration->picks[0]);
    if (first) {
      thumbs.push_back(ThumbOf(hub, first));
    } else {
      task::Future none;
      none.Settle(js::Value(js::null));
      thumbs.push_back(none);
    }
  }
  js::Array entries;
  for (size_t k = 0; k < items.size(); ++k) {
    Result<js::Value> thumb = hub.rt.Wait(thumbs[k]);
    const js::Value t = thumb ? *thumb : js::Value(js::null);
    const Item& item = items[k];
    if (item.pick) {
      js::Object entry = js::NewObject("kind", "pick");
      const js::Object recent = RecentPick(*item.pick);
      for (const auto& [key, value] : recent.Entries()) {
        entry.Set(key, value);
      }
      entry.Set("thumb", t);
      entries.emplace_back(entry);
      continue;
    }
    const NarrationDone& n = *item.narration;
    const std::string where =
        n.picks.empty() ? "" : js::Str(RecentPick(*n.picks[0]).Get("where"));
    entries.emplace_back(js::NewObject(
        "kind", "narration", "id", n.id, "text", js::Slice(n.text, 0, 400),
        "picks", static_cast<int64_t>(n.picks.size()), "where", where,
        "createdAt", n.created_at, "thumb", t));
  }
  return js::NewObject("picks", entries);
}

task::Co<Result<js::Value>> OpPickText(Hub& hub, ConnRef, js::Object m) {
  const std::string id = js::Str(m.Get("pick"));
  // A copy: the list may change while the files are written.
  std::optional<NarrationDone> narration;
  for (const NarrationDone& n : hub.narration.done) {
    if (n.id == id) {
      narration = n;
      break;
    }
  }
  if (narration) {
    co_await MarkdownWritten(hub, narration->picks);
    co_return js::NewObject(
        "text", NarrationText(hub, narration->text, narration->picks));
  }
  if (PickRef pick = FindPick(hub, id)) {
    // A list of its own: GCC 12 cannot make a braced list in a coroutine.
    std::vector<PickRef> picks(1, pick);
    co_await MarkdownWritten(hub, picks);
    co_return js::NewObject("text", AsCopied(hub, picks));
  }
  co_return Fail(NoSuchPick(id));
}

Result<js::Value> OpClipboardPasted(Hub& hub, const ConnRef&,
                                    const js::Object&) {
  hub.clip.stack.reset();
  return js::Value(true);
}

}  // namespace kst::hub
