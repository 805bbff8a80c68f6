// The hub link's hand-shake, its copies of the hub's state and the pushes
// it acts on.
#include <charconv>

#include "mac/app/picking/picker_chords.h"
#include "mac/app/shell/hub.h"
#include "mac/platform/json_numbers.h"

namespace kst::mac {
namespace {

// A piece of a version: a whole decimal number with an optional sign, else
// 0 (as for "0-beta", or a number too large to hold).
int64_t VersionPart(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

std::vector<int64_t> Pieces(std::string_view version) {
  std::vector<int64_t> pieces;
  size_t start = 0;
  while (start <= version.size()) {
    size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) dot = version.size();
    if (dot > start)
      pieces.push_back(VersionPart(version.substr(start, dot - start)));
    start = dot + 1;
  }
  return pieces;
}

}  // namespace

const std::set<std::string, std::less<>>& Hub::ModuleEvents() {
  static const auto* types = new std::set<std::string, std::less<>>{
      "sessions", "saves", "save", "settings", "account_changed", "browsers",
      "picks", "machines",
      // The hub stopped waiting for one of its questions: the drawer
      // stops asking it.
      "choose_expired"};
  return *types;
}

// The hand-shake waits for its answers as long as the connection stands:
// given up on, what they bring would be lost until the next connection.
void Hub::Hello() {
  std::weak_ptr<Hub*> alive = alive_;
  Send(
      "hello", js::NewObject("role", "desktop"),
      [alive](Result<js::Value> reply) {
        auto self = alive.lock();
        if (!self || !reply || !reply->IsObject()) return;
        Hub& hub = **self;
        const js::Object& result = reply->AsObject();
        hub.SetSessions(result.Get("sessions"));
        const size_t n = hub.sessions_.size();
        std::string line = "hub: connected, " + std::to_string(n) + " session";
        if (n != 1) line += "s";
        if (!hub.hub_process_) line += " (a hub already running)";
        if (hub.deps_.log) hub.deps_.log(line);
        const js::Value& version = result.Get("version");
        hub.RestartIfOlder(version.IsString() ? version.AsString() : "");
        hub.RefreshStatus();
      },
      std::nullopt);
  Send(
      "settings_get", js::NewObject(),
      [alive](Result<js::Value> reply) {
        auto self = alive.lock();
        if (self && reply) (*self)->ApplySettings(*reply);
      },
      std::nullopt);
}

void Hub::RefreshStatus() {
  std::weak_ptr<Hub*> alive = alive_;
  Send(
      "status", js::NewObject(),
      [alive](Result<js::Value> reply) {
        auto self = alive.lock();
        if (!self || !reply || !reply->IsObject()) return;
        Hub& hub = **self;
        // A linked machine's browser is listed too, marked `uplink`; it shows
        // none of this machine's pages, and the hub's `browsers` push leaves it
        // out. Counting it here would make the count flip between the two.
        int64_t local = 0;
        for (const js::Value& b : js::Arr(reply->AsObject().Get("browsers"))) {
          if (js::Get(b, "uplink") != js::Value(true)) ++local;
        }
        hub.browsers_ = local;
        if (hub.hooks.publish_browsers) hub.hooks.publish_browsers(local);
        hub.Changed();
      },
      std::nullopt);
}

void Hub::SetSessions(const js::Value& value) {
  if (!value.IsArray()) return;
  for (const js::Value& entry : value.AsArray()) {
    if (!entry.IsObject()) return;
  }
  std::vector<Session> sessions;
  for (const js::Value& entry : value.AsArray()) {
    const js::Object& o = entry.AsObject();
    const js::Value& id = o.Get("id");
    if (!id.IsString()) continue;
    const js::Value& label = o.Get("label");
    const js::Value& harness = o.Get("harness");
    sessions.push_back(Session{
        id.AsString(), label.IsString() ? label.AsString() : id.AsString(),
        harness.IsString() ? std::optional(harness.AsString()) : std::nullopt});
  }
  sessions_ = std::move(sessions);
  Changed();
}

void Hub::RestartIfOlder(const std::string& version) {
  const std::string& mine = deps_.app_version;
  if (!Older(version, mine)) return;
  if (restarted_ == version) return;
  // Never under a pick or narration in flight; the next connection's hello
  // decides again.
  if (!pending_picks_.empty()) return;
  restarted_ = version;
  if (deps_.log) {
    deps_.log(
        "hub: " + (version.empty() ? std::string("an older one") : version) +
        " running, restarting it on " + mine);
  }
  Request("shutdown", js::NewObject(), [](Result<js::Value>) {});
}

bool Hub::Older(std::string_view a, std::string_view b) {
  const std::vector<int64_t> pa = Pieces(a), pb = Pieces(b);
  if (pb.empty()) return false;
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

void Hub::ApplySettings(const js::Value& value) {
  if (!value.IsObject()) return;
  const js::Object& settings = value.AsObject();
  const js::Value& everything = settings.Get("everything");
  everything_ = everything.IsString() ? std::optional(everything.AsString())
                                      : std::nullopt;
  const Hotkeys chords(settings.Get("hotkeys"));
  if (PickerChords::Get() != chords && deps_.log) {
    deps_.log("hotkeys: pick " + Hotkeys::Format(chords.pick) + ", narrate " +
              Hotkeys::Format(chords.narrate) + ", save " +
              Hotkeys::Format(chords.save));
  }
  PickerChords::Set(chords);
}

void Hub::Event(const std::string& type, const js::Object& message) {
  if (type == "sessions") {
    SetSessions(message.Get("sessions"));
  } else if (type == "settings") {
    ApplySettings(message.Get("settings"));
  } else if (type == "browsers") {
    if (std::optional<int64_t> count =
            platform::Integer(message.Get("count"))) {
      browsers_ = *count;
      if (hooks.publish_browsers) hooks.publish_browsers(*count);
      Changed();
    }
  } else if (type == "picks") {
    if (message.Get("added") == js::Value(true) && hooks.setup_mark) {
      hooks.setup_mark("pick");
    }
  } else if (type == "module_open") {
    if (hooks.drawer_show) hooks.drawer_show(message);
    return;
  } else if (type == "choose") {
    const js::Value& where = message.Get("where");
    const bool narration = where.IsObject() && where.AsObject().Get("kind") ==
                                                   js::Value("narration");
    const bool narrating = hooks.narrating && hooks.narrating();
    if (narration && !narrating && hooks.hide_pill) hooks.hide_pill();
    if (hooks.drawer_show) hooks.drawer_show(message);
    return;
  }
  if (ModuleEvents().contains(type) && hooks.drawer_emit) {
    hooks.drawer_emit(message);
  }
}

}  // namespace kst::mac
