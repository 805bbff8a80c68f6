#include "hub/sessions/choices.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/env.h"
#include "hub/account/settings.h"
#include "hub/clock.h"
#include "hub/sessions/routing.h"
#include "hub/sessions/sessions.h"
#include "hub/sessions/targets.h"

namespace kst::hub {
namespace {

// Far longer than anyone waits, and far from overflowing a clock.
constexpr int64_t kLongestChooseMs = int64_t{365} * 24 * 3600 * 1000;

ChoiceAnswer NoSession() { return {js::NewObject("session", js::null), ""}; }

}  // namespace

std::chrono::milliseconds ChooseTimeout() {
  std::string text = GetEnvText("KESTRINE_CHOOSE_TIMEOUT_MS");
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t ms = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // Only digits count: "1.5", "10s" and " 5" do not parse.
  if (digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || negative || ms < 1) {
    return kChooseTimeout;
  }
  return std::chrono::milliseconds(std::min(ms, kLongestChooseMs));
}

task::Co<ChoiceAnswer> ChooseAsk(Hub& hub, js::Value where) {
  if (std::string everything = Everything(hub); !everything.empty()) {
    hub.Log("choose", "everything", everything);
    co_return ChoiceAnswer{js::NewObject("session", everything), everything};
  }
  std::vector<ConnRef> desktops;
  for (const ConnRef& c : hub.conns) {
    if (c->role == "desktop") desktops.push_back(c);
  }
  if (desktops.empty()) {
    co_return ChoiceAnswer{js::NewObject("session", js::null, "noApp", true),
                           ""};
  }
  const ConnRef desktop = ByActivity(std::move(desktops)).front();
  // A question that waited too long is over: the desktop hears so, so
  // that its drawer stops asking it.
  std::pair<std::string, task::Future> asked = hub.choices.pending.Ask(
      hub, desktop, ChooseTimeout(), js::Value(""),
      [&hub, desktop](const std::string& expired) {
        hub.AssertHeld();
        hub.Send(*desktop,
                 js::NewObject("type", "choose_expired", "id", expired));
      });
  const std::string id = asked.first;
  const task::Future f = asked.second;
  const js::Value& url = js::Get(where, "url");
  hub.Log("choose", id, "asked", desktop->id,
          js::Truthy(url) ? js::Str(url) : std::string());
  hub.Send(
      *desktop,
      js::NewObject("type", "choose", "id", id, "sessions", SessionList(hub),
                    "where", where.IsObject() ? where : js::Value(js::null)));

  Result<js::Value> settled = co_await hub.rt.Await(f);
  const std::string chosen =
      settled && settled->IsString() ? settled->AsString() : "";
  hub.Log("choose", id, "->", chosen.empty() ? "(none)" : chosen);
  if (chosen.empty()) co_return NoSession();
  co_return ChoiceAnswer{js::NewObject("session", chosen), chosen};
}

bool EndChoice(Hub& hub, std::string_view id, const std::string& session) {
  return hub.choices.pending.End(id, js::Value(session));
}

void EndChoicesOf(Hub& hub, const ConnRef& c) {
  hub.choices.pending.EndAllOf(c, js::Value(""));
}

}  // namespace kst::hub
