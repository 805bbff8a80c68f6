/*
 * Answers the ops about browser tabs and passes tab commands to a browser. An op that needs the
 * browser picks one with BrowserFor, sends its command through AskBrowser under kCommandLimit and
 * returns the reply or error. Where a request names a process, EnsureSession turns its pid into a
 * session first. PickedToday works from the hub's stored picks alone, so ActiveTab can report
 * recent tabs and apps with no browser connected.
 */
#include "hub/tabs.h"

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "hub/clock.h"
#include "hub/commands.h"
#include "hub/picks_state.h"
#include "hub/routing.h"
#include "hub/session.h"
#include "hub/sessions.h"
#include "hub/settings.h"

namespace kst::hub {
namespace {

// The most recent local midnight, in milliseconds since the Unix epoch.
double LocalMidnight(double now_ms) {
  // In UTC, 1700000000123 ms becomes 1700000000 s, which is 22:13:20, and the result is
  // 1699920000000.
  std::time_t t = static_cast<std::time_t>(now_ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Whether summer time held at midnight is for mktime to find out.
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local)) * 1000;
}

// Keeps the order of first appearance; the scan is linear, so building a list costs the square of
// its distinct values.
void AddOnce(js::Array& list, const js::Value& v) {
  for (const js::Value& seen : list) {
    if (seen == v) return;
  }
  list.push_back(v);
}

}  // namespace

js::Object PickedToday(Hub& hub) {
  const double since = LocalMidnight(Now());
  js::Array tabs;
  js::Array apps;
  for (const PickRef& pick : hub.picks.store) {
    // A pick made exactly at midnight still counts as today's.
    if (pick->created_at < since) continue;
    const std::string app = js::Str(
        js::Or(js::Get(js::Value(pick->data), "app", "bundleId"), ""));
    // The app wins over the tab: a pick with both goes under `apps` only, and one with neither is
    // skipped.
    if (!app.empty()) {
      AddOnce(apps, js::Value(app));
    } else if (!js::Nullish(pick->tab_id)) {
      AddOnce(tabs, pick->tab_id);
    }
  }
  return js::NewObject("tabs", std::move(tabs), "apps", std::move(apps));
}

// Without a browser, or when its reply is no object, the answer keeps a null `tabId`. A failed
// request is returned as the error, without `recent`.
Result<js::Object> ActiveTab(Hub& hub, bool tabs) {
  js::Object answer = js::NewObject("tabId", js::null);
  // A linked machine's browser shows that machine's front tab, not ours.
  if (ConnRef browser = BrowserFor(hub, js::Value(), "", nullptr, true)) {
    Result<js::Value> result = AskBrowser(
        hub, browser, "active_tab", js::NewObject("tabs", tabs), kCommandLimit);
    if (!result) return std::unexpected(std::move(result.error()));
    if (result->IsObject()) answer = result->AsObject();
  }
  if (tabs) answer.Set("recent", PickedToday(hub));
  return answer;
}

Result<js::Value> OpOpen(Hub& hub, const ConnRef&, const js::Object& m) {
  SessionRef session = EnsureSession(hub, m.Get("pid"));
  if (!session) return Fail("no agent session found for this process");
  ConnRef browser = BrowserFor(hub, js::Value(), session->id, nullptr, false);
  if (!browser) return Fail("browser extension is not connected");
  return AskBrowser(hub, browser, "open",
                    js::NewObject("url", m.Get("url"), "session", session->id),
                    kCommandLimit);
}

Result<js::Value> OpActiveTab(Hub& hub, const ConnRef&, const js::Object& m) {
  Result<js::Object> tab = ActiveTab(hub, js::Truthy(m.Get("tabs")));
  if (!tab) return std::unexpected(std::move(tab.error()));
  return js::Value(*tab);
}

Result<js::Value> OpTabAssign(Hub& hub, const ConnRef&, const js::Object& m) {
  // An absent session is sent as an explicit null, in the setting as well as in the command.
  const js::Value session = js::Or(m.Get("session"), js::null);
  const bool all = js::Truthy(m.Get("all"));
  // The setting goes first, so that a question asked while the browser
  // works is already answered by it.
  if (all) SetSettings(hub, js::NewObject("everything", session));
  if (ConnRef browser = BrowserFor(hub, js::Value(), "", nullptr, true)) {
    return AskBrowser(hub, browser, "assign_active",
                      js::NewObject("session", session, "tabId",
                                    js::Or(m.Get("tabId"), js::null), "all",
                                    all),
                      kCommandLimit);
  }
  // The setting is already stored by now, so a missing browser is no failure here: zero tabs were
  // changed.
  if (all) return js::Value(js::NewObject("tabs", 0));
  return Fail("browser extension is not connected");
}

Result<js::Value> OpTabs(Hub& hub, const ConnRef&, const js::Object& m) {
  std::optional<std::string> id;
  if (js::Truthy(m.Get("pid"))) {
    SessionRef session = EnsureSession(hub, m.Get("pid"));
    // With no session for pid 42 the filter becomes "s_42" rather than staying unset, which would
    // list the tabs of all sessions.
    id = session ? session->id : "s_" + js::Str(m.Get("pid"));
  }
  js::Array tabs;
  for (const js::Value& tab : AllTabs(hub)) {
    if (!id) {
      tabs.push_back(tab);
      continue;
    }
    const js::Value& owner = js::Get(tab, "session");
    // A tab whose `session` is missing or not a string matches no filter and shows only in the
    // unfiltered list.
    if (owner.IsString() && owner.AsString() == *id) tabs.push_back(tab);
  }
  return js::Value(std::move(tabs));
}

Result<js::Value> OpPrompt(Hub& hub, const ConnRef&, const js::Object& m) {
  SessionRef session = EnsureSession(hub, m.Get("pid"));
  // Unlike in OpOpen, a process without a session is no error: the reply is null and no prompt is
  // noted.
  if (!session) return js::Value(js::null);
  NotePrompt(hub, *session, m.Get("prompt"));
  return js::Value(PublicSession(*session));
}

}  // namespace kst::hub
