#include "hub/sessions/tabs.h"

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "hub/account/settings.h"
#include "hub/add_once.h"
#include "hub/clock.h"
#include "hub/commands.h"
#include "hub/picks/picks_state.h"
#include "hub/sessions/routing.h"
#include "hub/sessions/session.h"
#include "hub/sessions/sessions.h"

namespace kst::hub {
namespace {

// The most recent local midnight, in milliseconds since the Unix epoch.
double LocalMidnight(double now_ms) {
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

}  // namespace

js::Object PickedToday(Hub& hub) {
  const double since = LocalMidnight(Now());
  js::Array tabs;
  js::Array apps;
  for (const PickRef& pick : hub.picks.store) {
    if (pick->created_at < since) continue;
    const std::string app =
        js::Str(js::Or(js::Get(js::Value(pick->data), "app", "bundleId"), ""));
    if (!app.empty()) {
      AddOnce(apps, js::Value(app));
    } else if (!js::Nullish(pick->tab_id)) {
      AddOnce(tabs, pick->tab_id);
    }
  }
  return js::NewObject("tabs", std::move(tabs), "apps", std::move(apps));
}

task::Co<Result<js::Object>> ActiveTab(Hub& hub, bool tabs) {
  js::Object answer = js::NewObject("tabId", js::null);
  // A linked machine's browser shows that machine's front tab, not ours.
  if (ConnRef browser = BrowserFor(hub, js::Value(), "", nullptr, true)) {
    const js::Object args = js::NewObject("tabs", tabs);
    Result<js::Value> result =
        co_await AskBrowser(hub, browser, "active_tab", args, kCommandLimit);
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (result->IsObject()) answer = result->AsObject();
  }
  if (tabs) answer.Set("recent", PickedToday(hub));
  co_return answer;
}

}  // namespace kst::hub
