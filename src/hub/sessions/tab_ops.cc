/*
 * Answers client requests about tabs and prompts, turning the pid in a message into a session
 * through EnsureSession where one is needed. Work in a browser is passed on with AskBrowser;
 * listing tabs and noting prompts is done from hub state. The handlers are coroutines that may
 * suspend, so a browser is looked up after the earlier awaits and not before them.
 */
#include "hub/sessions/tab_ops.h"

#include <optional>
#include <string>
#include <utility>

#include "hub/account/settings.h"
#include "hub/commands.h"
#include "hub/sessions/routing.h"
#include "hub/sessions/sessions.h"
#include "hub/sessions/tabs.h"

namespace kst::hub {

task::Co<Result<js::Value>> OpOpen(Hub& hub, ConnRef, js::Object m) {
  // Checked first, so that a bad address fails before any process is read or session registered.
  if (Status url = CheckAddress(m.Get("url")); !url) {
    co_return std::unexpected(std::move(url.error()));
  }
  SessionRef session = co_await EnsureSession(hub, m.Get("pid"));
  if (!session) co_return Fail("no agent session found for this process");
  ConnRef browser = BrowserFor(hub, js::Value(), session->id, nullptr, false);
  if (!browser) co_return Fail("browser extension is not connected");
  const js::Object args =
      js::NewObject("url", m.Get("url"), "session", session->id);
  co_return co_await AskBrowser(hub, browser, "open", args, kCommandLimit);
}

task::Co<Result<js::Value>> OpActiveTab(Hub& hub, ConnRef, js::Object m) {
  Result<js::Object> tab = co_await ActiveTab(hub, js::Truthy(m.Get("tabs")));
  if (!tab) co_return std::unexpected(std::move(tab.error()));
  co_return js::Value(*tab);
}

task::Co<Result<js::Value>> OpTabAssign(Hub& hub, ConnRef, js::Object m) {
  // A missing or otherwise falsy session is passed on as null.
  const js::Value session = js::Or(m.Get("session"), js::null);
  const bool all = js::Truthy(m.Get("all"));
  // The setting goes first, so that a question asked while the browser
  // works is already answered by it.
  // A setting that could not be stored still leaves the browser's
  // assignment to be made.
  if (all)
    (void)co_await SetSettings(hub, js::NewObject("everything", session));
  if (ConnRef browser = BrowserFor(hub, js::Value(), "", nullptr, true)) {
    const js::Object args =
        js::NewObject("session", session, "tabId",
                      js::Or(m.Get("tabId"), js::null), "all", all);
    co_return co_await AskBrowser(hub, browser, "assign_active", args,
                                  kCommandLimit);
  }
  // With `all`, a missing browser is not an error; the reply reports zero tabs.
  if (all) co_return js::Value(js::NewObject("tabs", 0));
  co_return Fail("browser extension is not connected");
}

task::Co<Result<js::Value>> OpTabs(Hub& hub, ConnRef, js::Object m) {
  std::optional<std::string> id;
  if (js::Truthy(m.Get("pid"))) {
    SessionRef session = co_await EnsureSession(hub, m.Get("pid"));
    // A pid without a live session still filters, by the id built from its text, so tabs owned by
    // an ended process's session can be listed. Leaving the id unset would return all tabs
    // instead.
    id = session ? session->id : "s_" + js::Str(m.Get("pid"));
  }
  js::Array tabs;
  for (const js::Value& tab : AllTabs(hub)) {
    if (!id) {
      tabs.push_back(tab);
      continue;
    }
    const js::Value& owner = js::Get(tab, "session");
    // Tabs whose owner isn't a string belong to no session and are left out.
    if (owner.IsString() && owner.AsString() == *id) tabs.push_back(tab);
  }
  co_return js::Value(std::move(tabs));
}

task::Co<Result<js::Value>> OpPrompt(Hub& hub, ConnRef, js::Object m) {
  SessionRef session = co_await EnsureSession(hub, m.Get("pid"));
  // No session is an ordinary null result here, whereas OpOpen fails.
  if (!session) co_return js::Value(js::null);
  NotePrompt(hub, *session, m.Get("prompt"));
  co_return js::Value(PublicSession(*session));
}

}  // namespace kst::hub
