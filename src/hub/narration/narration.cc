/*
 * Takes one finished narration from transcript to delivery. FinishNarration weaves the picks into
 * the text as chips, tidies it, lets NarrationSession choose the target, moves the picks there,
 * records the result, and then copies it, pushes it to local watchers or forwards it to a linked
 * hub. NarrationSession also leaves notes on the run (tab, tab_owned, fallback) that the rest of
 * FinishNarration reads, so routing has to come before the picks are moved. When transcription
 * fails, KeepNarration holds the run in hub.narration.kept instead, under a timer that later drops
 * its picks. Slow work such as file reads and tidying goes through hub.rt.Block, and answers from
 * other connections through hub.rt.Wait.
 */
#include "hub/narration/narration.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "account/key.h"
#include "base/base64.h"
#include "base/coded.h"
#include "base/file.h"
#include "hub/add_once.h"
#include "hub/clock.h"
#include "hub/commands.h"
#include "hub/machines/links.h"
#include "hub/narration/narration_clock.h"
#include "hub/picks/clipboard.h"
#include "hub/picks/delivery.h"
#include "hub/picks/pick_summary.h"
#include "hub/picks/picks.h"
#include "hub/sessions/choices.h"
#include "hub/sessions/routing.h"
#include "hub/sessions/tabs.h"
#include "hub/sessions/targets.h"
#include "js/strings.h"
#include "narrate/chips.h"
#include "narrate/recordings.h"
#include "narrate/tidy.h"
#include "narrate/wav.h"
#include "ref/events.h"

namespace kst::hub {
namespace {

// Built-in targets count without an entry in the session store. An empty id, which elsewhere means
// unrouted, is never a target.
bool KnownTarget(Hub& hub, const std::string& id)
    REQUIRES(hub.mu(), hub_state) {
  return !id.empty() && (IsBuiltinTarget(id) || hub.sessions.store.Has(id));
}

// A local browser, not a linked machine's uplink; null when none.
ConnRef LocalBrowser(Hub& hub, const js::Value& tab)
    REQUIRES(hub.mu(), hub_state) {
  ConnRef b = BrowserFor(hub, tab, "", nullptr, true);
  return b && !b->uplink ? b : nullptr;
}

// Tabs are one tab when their numbers are equal; a tab that gives no
// number equals no other.
void AddTabOnce(js::Array& tabs, const js::Value& tab) {
  // A tab without a number is appended each time, even when the same value is already listed,
  // because NaN equals nothing.
  const double n = js::Number(tab);
  if (!std::isnan(n)) {
    for (const js::Value& t : tabs) {
      if (js::Number(t) == n) return;
    }
  }
  tabs.push_back(tab);
}

}  // namespace

void NarrationPause(Hub& hub, std::chrono::milliseconds d) {
  if (NarrationClock* clock = hub.options().narration_clock) {
    hub.rt.Block([&] { clock->Sleep(d); });
  } else {
    hub.rt.Sleep(d);
  }
}

// Returns a function that cancels the timer. On the narration clock the callback only queues fn
// with Later, so fn runs as a runtime task rather than inside the clock's own call.
std::function<void()> NarrationAfter(Hub& hub, std::chrono::milliseconds d,
                                     std::function<void()> fn) {
  if (NarrationClock* clock = hub.options().narration_clock) {
    task::Runtime* rt = &hub.rt;
    return clock->After(d, [rt, fn = std::move(fn)] { rt->Later(fn); });
  }
  const task::Timer timer = hub.rt.After(d, std::move(fn));
  return [timer] { timer.Stop(); };
}

void StartFirstUseNote(Hub& hub) {
  task::Runtime* rt = &hub.rt;
  rt->Later([rt] {
    rt->AssertHeld();
    rt->Block([] { ref::NoteFirstUse(); });
  });
}

// Reaches just the connections that watch this session at this moment; with no watcher nothing is
// sent and no error is raised.
void PushNarration(Hub& hub, const std::string& session,
                   const std::string& text, const std::vector<PickRef>& picks) {
  js::Array summaries;
  for (const PickRef& p : picks) summaries.push_back(PickSummary(*p));
  const js::Value push =
      js::NewObject("type", "narration", "session", session, "text", text,
                    "picks", std::move(summaries));
  // Walks a copy, so that a change to hub.conns during a Send cannot upset the loop.
  for (const ConnRef& c : std::vector<ConnRef>(hub.conns)) {
    if (c->watch == session) hub.Send(*c, push);
  }
}

// Browsers are told before desktops. The locked field is sent only with on, so a call with on
// false and locked true says nothing of the lock.
void TellNarrating(Hub& hub, const std::string& id, bool on, bool locked) {
  js::Object push = js::NewObject("type", "narrating", "id", id, "on", on);
  if (on && locked) push.Set("locked", true);
  const js::Value v(push);
  const std::vector<ConnRef> conns = hub.conns;
  for (const ConnRef& c : conns) {
    if (c->role == "browser" && !c->uplink) hub.Send(*c, v);
  }
  for (const ConnRef& c : conns) {
    if (c->role == "desktop") hub.Send(*c, v);
  }
}

// Newest at the back; beyond kMaxNarrationsDone the oldest entries go first.
void RecordNarration(Hub& hub, NarrationDone done) {
  hub.narration.done.push_back(std::move(done));
  while (hub.narration.done.size() > kMaxNarrationsDone) {
    hub.narration.done.pop_front();
  }
}

// Stricter than the relay's key callback: a key whose info is not ok gives an empty string here,
// as does a missing file. The file is read on each call, so a replaced key counts from the next
// narration.
std::string NarrationKey(Hub& hub) {
  Result<std::string> text = ReadFile(hub.HomePath("account-key"));
  std::optional<account::Key> key =
      account::AccountKeyOf(text ? js::Trim(*text) : "", Now());
  return key && key->info.ok ? key->key : std::string();
}

// "kst_12" gives "12"; an id without the prefix comes back whole.
std::string PickNumber(std::string_view id) {
  return std::string(id.starts_with("kst_") ? id.substr(4) : id);
}

// Tries in turn the picks, the browser's active tab, the front app's owner, the sessions
// themselves and the last picked session. An empty result means that sessions exist but none was
// chosen.
std::string NarrationSession(Hub& hub, NarrationRun& run) {
  // The picks decide.
  for (const PickRef& p : run.picks) {
    // The first pick with a known target wins, even if later picks belong to other sessions;
    // FinishNarration moves those over.
    if (KnownTarget(hub, p->session)) return p->session;
  }
  const js::Object& front = run.front;
  const js::Value& front_browser = front ? front.Get("browser") : js::Value();
  const js::Value& owner_v = front ? front.Get("owner") : js::Value();
  if (run.picks.empty() && js::Truthy(front_browser) &&
      LocalBrowser(hub, js::Value())) {
    // The browser in front may know whose its tab is. (A narration keeps
    // its thread while it waits: there is one at a time.)
    if (Result<js::Object> tab = hub.rt.Wait(ActiveTab(hub, false));
        tab && *tab) {
      const std::string owner = js::Str(tab->Get("owner"));
      if (tab->Get("owner").IsString() && KnownTarget(hub, owner)) {
        run.tab_owned = true;
        return owner;
      }
      const js::Value& tab_id = tab->Get("tabId");
      // A tab without a known owner is remembered, so that FinishNarration can assign it to
      // whichever session is chosen below.
      if (!tab_id.IsUndefined() && !tab_id.IsNull() &&
          js::Truthy(tab->Get("injectable"))) {
        run.tab = tab_id;
      }
    }
  }
  if (run.picks.empty() && front && !owner_v.IsUndefined()) {
    // Passed over when a tab was remembered above: the browser's answer about the tab then
    // outweighs the owner noted for the front app.
    const std::string owner = js::Str(owner_v);
    if (KnownTarget(hub, owner) &&
        (run.tab.IsUndefined() || run.tab.IsNull())) {
      return owner;
    }
  }
  const std::vector<SessionRef> sessions = hub.sessions.store.All();
  // Asking needs a desktop connection to show the choice. Without one, or with an empty answer,
  // the last picked session is tried. A single session is taken without asking.
  if (sessions.size() >= 2) {
    bool desktop = false;
    for (const ConnRef& c : hub.conns) desktop |= c->role == "desktop";
    if (desktop) {
      ChoiceAnswer a = hub.rt.Wait(ChooseAsk(
          hub, js::NewObject("kind", "narration", "title", "your narration")));
      if (!a.session.empty()) return a.session;
    }
  } else if (sessions.size() == 1) {
    return sessions[0]->id;
  }
  const std::string& last = hub.picks.last_pick_session;
  if (!last.empty() && hub.sessions.store.Has(last)) return last;
  // The clipboard is used only when there are no sessions at all. With three sessions, no desktop
  // and a last picked session that has ended, the result is "" and the narration stays unrouted.
  if (hub.sessions.store.Len() > 0) return "";
  run.fallback = true;
  return std::string(kClipboard);
}

// Times are in milliseconds. The picks are moved and the narration recorded before delivery, so an
// error from a linked hub leaves both in place.
Result<js::Value> FinishNarration(Hub& hub, const NarrationRunRef& run,
                                  const narrate::Transcript& transcript,
                                  double started_at, double stop_at) {
  const double finish_start = Now();
  const std::string plural_fmt = " pick(s) dropped";
  // Both must be empty: a transcript with text but no word timings still goes through.
  if (transcript.words.empty() && js::Trim(transcript.text).empty()) {
    hub.Log("narrate", run->id, "heard nothing,",
            std::to_string(run->picks.size()) + plural_fmt);
    DropPicks(hub, run->picks);
    return js::Value(js::NewObject("text", "", "session", js::null, "label",
                                   js::null, "picks", js::Array{}, "apps",
                                   js::Array{}));
  }

  std::vector<narrate::Chip> chips;
  for (const PickRef& p : run->picks) {
    // Chip times are seconds from the start of the recording: a pick at 12500 with a start of
    // 10000 lands at 2.5.
    chips.push_back(
        {"[element #" + PickNumber(p->id) + "]", (p->at - started_at) / 1000});
  }
  const std::string merged = narrate::MergeTranscript(chips, transcript);
  const std::string key =
      transcript.source == "kestrine" ? NarrationKey(hub) : std::string();
  const js::Value id = transcript.id;
  const std::string text =
      hub.rt.Block([&] { return narrate::Tidy(merged, id, key); });

  // Looked up after the routing, which may have waited for an answer, so that the session is the
  // one in the store now.
  const std::string session_id = NarrationSession(hub, *run);
  const SessionRef session = hub.sessions.store.Get(session_id);

  js::Array apps;
  js::Array tab_ids;
  // Apps and tabs follow the narration only to a chosen target, not when it is unrouted or fell
  // back to the clipboard.
  const bool routed = !session_id.empty() && !run->fallback;
  for (const PickRef& p : run->picks) {
    p->narrate = false;
    // Compares with the pick's old session, so this must run before p->session is overwritten
    // below. A tab is taken along only if its old session is empty or gone; one that belongs to a
    // live session stays there.
    if (routed && p->session != session_id) {
      const js::Value& bundle = js::Get(js::Value(p->data), "app", "bundleId");
      if (p->data.Get("kind") == js::Value("app") && js::Truthy(bundle)) {
        AddOnce(apps, bundle);
      } else if (!p->tab_id.IsUndefined() && !p->tab_id.IsNull() &&
                 (p->session.empty() || !hub.sessions.store.Has(p->session))) {
        AddTabOnce(tab_ids, p->tab_id);
      }
    }
    p->session = session_id;
    ++p->revision;
  }
  // With no picks, what was in front stands in for them: the remembered tab if there is one,
  // otherwise the app.
  if (routed && run->picks.empty() && run->front &&
      js::Truthy(run->front.Get("bundleId"))) {
    const js::Value& bundle = run->front.Get("bundleId");
    if (run->tab.IsUndefined() || run->tab.IsNull()) {
      const js::Value& owner = run->front.Get("owner");
      const bool owner_is_session =
          owner.IsString() && owner.AsString() == session_id;
      const bool tab_decided = js::Truthy(run->front.Get("browser")) &&
                               LocalBrowser(hub, js::Value()) && run->tab_owned;
      // The app is left out when the session already owns it, or when the browser's tab decided
      // the session, since then the tab and not the whole browser belongs there.
      if (!owner_is_session && !tab_decided) AddOnce(apps, bundle);
    } else {
      AddTabOnce(tab_ids, run->tab);
    }
  }
  if (!tab_ids.empty()) {
    if (ConnRef b = LocalBrowser(hub, tab_ids[0])) {
      task::Future answer =
          StartCmd(hub, b, "assign_tabs",
                   js::NewObject("tabIds", tab_ids, "session", session_id),
                   kCommandLimit);
      Hub* h = &hub;
      // The reply does not wait for the browser. This runs once the answer is in, and a failure is
      // only logged.
      hub.rt.When(answer, [h, answer] {
        h->AssertHeld();
        Result<js::Value> r = h->rt.Wait(answer);
        if (!r) h->Log("narrate: assigning tabs failed", r.error().message());
      });
    }
  }
  // Done before PicksChanged, so that one call announces both the new session and the narration
  // id.
  for (const PickRef& p : run->picks) {
    p->narration = run->id;
    ++p->revision;
  }
  NarrationDone done{run->id, text, run->picks, Now()};
  RecordNarration(hub, done);
  PicksChanged(hub, false);

  std::string provider;
  if (js::Truthy(transcript.provider)) {
    provider = " " + js::Str(transcript.provider);
  }
  // The tidied time runs from the start of this method to this line, so it includes any wait for a
  // session choice.
  hub.Log(
      "narrate", run->id, "->", session_id.empty() ? "(unrouted)" : session_id,
      std::to_string(run->picks.size()) + " pick(s), heard (" +
          transcript.source + provider + ") " +
          std::to_string(static_cast<int64_t>(finish_start - stop_at)) +
          "ms, tidied " +
          std::to_string(static_cast<int64_t>(Now() - finish_start)) + "ms");

  js::Object reply = js::NewObject(
      "text", text, "session",
      session_id.empty() ? js::Value(js::null) : js::Value(session_id));
  // Checked before the session pointer, because a built-in target needs no entry in the store.
  if (IsBuiltinTarget(session_id)) {
    reply.Set("label", *BuiltinLabel(session_id));
    // A narration keeps its thread while the files are written: there is
    // one at a time.
    js::Object copied = hub.rt.Wait(
        CopyTo(hub, run->picks,
               [text = done.text](Hub& h, const std::vector<PickRef>& picks) {
                 h.AssertHeld();
                 return NarrationText(h, text, picks);
               }));
    if (copied) {
      for (const auto& [k, v] : copied.Entries()) reply.Set(k, v);
    }
  } else if (!session) {
    // Unrouted: the text still reaches the caller in the reply and stays in the list of finished
    // narrations.
    reply.Set("label", js::null);
  } else if (!session->host.empty()) {
    if (Status s = ForwardNarration(hub, session, done); !s) {
      return Fail(s.error());
    }
    reply.Set("label", session->label);
  } else {
    if (!run->picks.empty()) StartFirstUseNote(hub);
    PushNarration(hub, session_id, text, run->picks);
    reply.Set("label", session->label);
  }
  js::Array ids;
  for (const PickRef& p : run->picks) ids.push_back(p->id);
  reply.Set("picks", std::move(ids));
  reply.Set("apps", std::move(apps));
  return js::Value(reply);
}

// Adds the recording's details to the failure's own data while its message, code and status stay
// the same. The data is cloned so that the original error is not changed; a failure without a code
// gets "" and 0.
Error KeptError(const Error& failure, bool kept, const std::string& id,
                const std::string& file) {
  const Coded* coded = CodeOf(failure);
  js::Object data = coded && coded->data && coded->data->IsObject()
                        ? coded->data->AsObject().Clone()
                        : js::NewObject();
  data.Set("kept", kept);
  data.Set("narration", id);
  data.Set("file", file);
  return CodedError(failure.message(), coded ? coded->code : "",
                    js::Value(data), coded ? coded->status : 0);
}

// Returns the error to hand to the caller. The run is held even when the recording could not be
// written, so its picks survive until the timer fires.
Error KeepNarration(Hub& hub, const NarrationRunRef& run,
                    const std::string& audio, const std::string& mime,
                    const Error& failure, double started_at) {
  const js::Object meta =
      js::NewObject("mime", mime, "startedAt", started_at, "picks",
                    static_cast<double>(run->picks.size()));
  const std::string id = run->id;
  narrate::KeptFile written = hub.rt.Block(
      [&] { return narrate::KeepRecording(hub.home(), id, audio, meta); });
  if (!written.status) {
    // A recording that could not be written is no recording: the reply
    // says so, and a retry without text says why it cannot transcribe.
    hub.Log("narrate", id,
            "recording not written:", written.status.error().message());
  }
  auto kept = std::make_shared<KeptNarration>();
  kept->run = run;
  kept->start = started_at;
  kept->file = written.path;
  kept->mime = mime;
  kept->duration = narrate::WavSeconds(audio).value_or(0);
  Hub* h = &hub;
  // The entry owns stop_timer, so the callback holds it weakly to avoid keeping it alive. It acts
  // only if the map still has this very entry: one that was taken out, or replaced under the same
  // id, is left alone.
  kept->stop_timer =
      NarrationAfter(hub, kKeptFor, [h, id, weak = std::weak_ptr(kept)] {
        h->AssertHeld();
        KeptNarrationRef k = weak.lock();
        auto it = h->narration.kept.find(id);
        if (!k || it == h->narration.kept.end() || it->second != k) return;
        h->narration.kept.erase(it);
        DropPicks(*h, k->run->picks);
        h->Log("narrate", id,
               "kept an hour, its picks dropped; the recording stays in",
               k->file);
      });
  hub.narration.kept[id] = kept;
  const Coded* coded = CodeOf(failure);
  hub.Log("narrate", id, "not transcribed:", coded ? coded->code : "",
          failure.message(), "- recording kept in", written.path);
  return KeptError(failure, !written.path.empty(), id, written.path);
}

// Works in one pass over the original text, so swapped numbers come out right: with 1 to 2 and 2
// to 1, "[element #1] [element #2]" becomes "[element #2] [element #1]", where replacing pair by
// pair would give the same number twice.
std::string RenumberChips(
    std::string_view text,
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '[') {
      for (const auto& [from, to] : pairs) {
        // The closing bracket is part of the match, so 1 does not match the start of 12.
        const std::string chip = "[element #" + from + "]";
        if (text.substr(i).starts_with(chip)) {
          out += "[element #" + to + "]";
          i += chip.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Hands over the picks first, one by one, because the text can name them only by the ids the other
// hub gives them. The first failure ends it, and picks already sent are not taken back.
Status ForwardNarration(Hub& hub, const SessionRef& s,
                        const NarrationDone& done) {
  if (!s->peer) return Failf("the link to {} is down", s->host);
  // A hub too old to report its version said none in its hello, which
  // the link records as "undefined".
  if (s->peer->version.empty() || s->peer->version == "undefined") {
    return Failf(
        "Kestrine on {} is too old to hear narrations: update it there "
        "(kst install)",
        s->host);
  }
  js::Array remote_ids;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const PickRef& p : done.picks) {
    // A clone, so the content added for the journey does not end up in the local pick.
    js::Object data = p->data.Clone();
    if (auto it = hub.picks.content.find(p->id);
        it != hub.picks.content.end()) {
      data.Set("content", it->second);
    }
    // Stays null when there is no screenshot or it cannot be read; the pick is sent all the same.
    js::Value png = js::null;
    if (!p->shot.empty()) {
      const std::string shot = p->shot;
      Result<std::string> bytes = hub.rt.Block([&] { return ReadFile(shot); });
      if (bytes) png = EncodeBase64(*bytes);
    }
    js::Object msg = js::NewObject("data", data, "react", p->react, "png", png,
                                   "tabId", p->tab_id, "narrate", true);
    Result<js::Value> answer = hub.rt.Wait(ForwardPick(hub, s, msg));
    if (!answer) return Fail(answer.error());
    const std::string remote = js::Str(js::Get(*answer, "id"));
    remote_ids.push_back(remote);
    // If kst_3 here became kst_41 there, "[element #3]" is sent as "[element #41]".
    pairs.emplace_back(PickNumber(p->id), PickNumber(remote));
  }
  const std::string text = RenumberChips(done.text, pairs);
  // Read again, since the link may have dropped or been replaced during the waits above.
  const ConnRef link = s->peer;
  Result<js::Value> answer =
      link ? hub.rt.Wait(StartCmd(hub, link, "narration",
                                  js::NewObject("session", s->remote_id, "text",
                                                text, "picks", remote_ids),
                                  kCommandLimit))
           : Result<js::Value>(Failf("the link to {} is down", s->host));
  if (!answer) {
    return Fail(
        Error::Wrap(fmt::format("couldn't hand the narration to {}", s->host),
                    answer.error()));
  }
  hub.Log("narrate", done.id, "->", s->id, "on", s->host);
  return {};
}

}  // namespace kst::hub
