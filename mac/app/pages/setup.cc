#include "mac/app/pages/setup.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "js/number.h"
#include "mac/app/picking/ax.h"
#include "mac/platform/defaults.h"

namespace kst::mac {
namespace {

constexpr auto kListingFresh = std::chrono::seconds(3);
constexpr auto kTipFor = std::chrono::milliseconds(7000);

struct Remembered {
  bool resume_read = false;
  std::optional<int64_t> resume_at;
  std::optional<bool> chromium;
  Setup::Clock::time_point running_at = Setup::Clock::time_point::min();
  std::map<std::string, int> running;
  bool popup_closed = false;
};

Remembered& Mem() {
  static auto* mem = new Remembered;
  return *mem;
}

// The marks; a stored value that is not an object of booleans reads as
// none.
js::Object Marks() {
  const js::Value stored = platform::DefaultsGet("setup");
  if (!stored.IsObject()) return js::NewObject();
  for (const std::string& key : stored.AsObject().Keys()) {
    if (!stored.AsObject().Get(key).IsBool()) return js::NewObject();
  }
  return stored.AsObject();
}

bool Chromium() {
  Remembered& m = Mem();
  if (!m.chromium) {
    m.chromium = false;
    for (std::string_view id : kChromiumBrowsers) {
      if (Setup::deps().installed(std::string(id))) m.chromium = true;
    }
  }
  return *m.chromium;
}

// Whether screen recording is switched on and only waits for a relaunch;
// closes the system's alert the first time that shows.
bool ScreenSwitchedOn() {
  if (!Setup::deps().named_window()) return false;
  if (!Mem().popup_closed) {
    Mem().popup_closed = true;
    Setup::Spawn("/usr/bin/pkill", {"-f", "universalAccessAuthWarn"});
  }
  return true;
}

js::Object Build(const std::map<std::string, int>& running) {
  Setup::Deps& d = Setup::deps();
  const bool screen = d.screen();
  const platform::AudioAuth mic = d.mic();
  js::Array sessions;
  std::map<std::string, int> sessions_of;
  for (const Session& s : d.sessions()) {
    sessions.push_back(
        js::NewObject("label", s.label, "harness", s.harness.value_or("")));
    if (s.harness) ++sessions_of[*s.harness];
  }
  js::Object restart = js::NewObject();
  for (const auto& [agent, names] : Setup::AgentCommands()) {
    const auto r = running.find(agent);
    const int n = (r == running.end() ? 0 : r->second) - sessions_of[agent];
    restart.Set(agent, static_cast<double>(n > 0 ? n : 0));
  }
  js::Object state = js::NewObject(
      "accessibility", d.accessibility(), "screen", screen, "screenSwitchedOn",
      screen || ScreenSwitchedOn(), "microphone",
      mic == platform::AudioAuth::kAuthorized, "microphoneDenied",
      mic == platform::AudioAuth::kDenied ||
          mic == platform::AudioAuth::kRestricted,
      "chromium", Chromium(), "chrome", Setup::Marked("chrome"), "agent",
      Setup::Marked("agent"), "pick", Setup::Marked("pick"));
  state.Set("sessions", std::move(sessions));
  state.Set("toRestart", std::move(restart));
  state.Set("hidden", Setup::Marked("hidden"));
  if (Setup::ResumeAt()) {
    state.Set("at", static_cast<double>(*Setup::ResumeAt()));
  }
  return state;
}

}  // namespace

const std::map<std::string, std::set<std::string>>& Setup::AgentCommands() {
  static const auto* commands =
      new std::map<std::string, std::set<std::string>>{
          {"claude", {"claude", "claude.js"}},
          {"opencode", {"opencode"}},
          {"pi", {"pi"}},
      };
  return *commands;
}

std::optional<int64_t>& Setup::ResumeAt() {
  Remembered& m = Mem();
  if (!m.resume_read) {
    m.resume_read = true;
    const js::Value stored = platform::DefaultsGet("setup_resume");
    if (!stored.IsUndefined()) {
      const int64_t at = stored.IsNumber() && std::isfinite(stored.AsNumber())
                             ? static_cast<int64_t>(stored.AsNumber())
                             : 0;
      m.resume_at = at;
      // An undefined value leaves the key out of the store.
      platform::DefaultsSet("setup_resume", js::Value());
      deps().log("setup: back to screen " + std::to_string(at) +
                 " after the restart");
    }
  }
  return m.resume_at;
}

bool Setup::Marked(const std::string& key) {
  const js::Value mark = Marks().Get(key);
  return mark.IsBool() && mark.AsBool();
}

void Setup::Mark(const std::string& key, bool value) {
  const js::Value now = Marks().Get(key);
  if (now.IsBool() && now.AsBool() == value) return;
  js::Object marks = Marks();
  marks.Set(key, value);
  platform::DefaultsSet("setup", js::Value(marks));
  deps().log("setup: " + key + (value ? " done" : " cleared"));
  if (key == "hidden" || key == "pick") Badge();
}

bool Setup::Due() {
  if (ResumeAt()) return true;
  if (Marked("hidden")) return false;
  if (!deps().accessibility()) return true;
  if (!deps().screen()) return true;
  return !Marked("pick");
}

bool Setup::DotShows() {
  if (Marked("hidden")) return false;
  return !deps().accessibility() || !deps().screen() || !Marked("pick");
}

void Setup::Badge() { deps().dot(DotShows()); }

void Setup::State(std::function<void(js::Object)> done) {
  Deps& d = deps();
  if (!d.sessions().empty()) Mark("agent", true);
  if (d.browsers() > 0) Mark("chrome", true);
  Remembered& m = Mem();
  if (m.running_at != Clock::time_point::min() &&
      d.now() - m.running_at < kListingFresh) {
    done(Build(m.running));
    return;
  }
  d.in_background([done = std::move(done)]() mutable {
    std::map<std::string, int> counts = Count(deps().listing());
    deps().on_main([counts = std::move(counts), done = std::move(done)] {
      Mem().running_at = deps().now();
      Mem().running = counts;
      done(Build(counts));
    });
  });
}

std::map<std::string, int> Setup::Count(std::string_view listing) {
  std::map<std::string, int> counts;
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> names;
    size_t at = 0;
    while (names.size() < 3 && at < line.size()) {
      const size_t word_end = std::min(line.find(' ', at), line.size());
      const std::string_view word = line.substr(at, word_end - at);
      at = word_end + 1;
      if (word.empty()) continue;
      // The last non-empty component after "/".
      std::string_view last = word;
      while (!last.empty() && last.back() == '/') last.remove_suffix(1);
      if (const size_t slash = last.rfind('/');
          slash != std::string_view::npos) {
        last = last.substr(slash + 1);
      }
      names.emplace_back(last);
    }
    for (const auto& [agent, programs] : AgentCommands()) {
      bool hit = false;
      for (const std::string& name : names)
        hit = hit || programs.contains(name);
      if (hit) {
        ++counts[agent];
        break;
      }
    }
    if (end == listing.size()) break;
  }
  return counts;
}

bool Setup::AnotherNamedWindow(
    const std::vector<platform::WindowEntry>& windows, pid_t self) {
  static const std::set<std::string, std::less<>> kSystem = {
      "Window Server", "Dock", "Control Center", "SystemUIServer"};
  for (const platform::WindowEntry& w : windows) {
    if (!w.pid || *w.pid == self) continue;
    if (!w.owner || kSystem.contains(*w.owner)) continue;
    if (w.name && !w.name->empty()) return true;
  }
  return false;
}

void Setup::GrantAccessibility() {
  deps().prompt_accessibility();
  deps().open_url(
      "x-apple.systempreferences:com.apple.preference.security?Privacy_"
      "Accessibility");
}

void Setup::GrantMic(std::function<void()> done) {
  const platform::AudioAuth status = deps().mic();
  const bool refused = status == platform::AudioAuth::kDenied ||
                       status == platform::AudioAuth::kRestricted;
  deps().log(std::string("setup: mic pressed (") +
             (status == platform::AudioAuth::kNotDetermined ? "not asked yet"
              : refused                                     ? "refused"
                                                            : "allowed") +
             ")");
  if (refused) {
    deps().open_url(
        "x-apple.systempreferences:com.apple.preference.security?Privacy_"
        "Microphone");
    done();
    return;
  }
  deps().ask_mic([done = std::move(done)](bool allowed) {
    deps().log(allowed ? "setup: mic answered allowed"
                       : "setup: mic answered not allowed");
    if (allowed) deps().prepare_mic();
    done();
  });
}

void Setup::Spawn(const std::string& path,
                  const std::vector<std::string>& args) {
  deps().start(path, args);
}

void Setup::OpenAgain(double seconds) {
  // The shell outlives the app; it looks every 0.1 s whether the app's
  // process ($2) is gone, 100 times at most.
  Spawn("/bin/sh",
        {"-c",
         "i=0; while [ $i -lt 100 ] && kill -0 \"$2\" 2>/dev/null; do "
         "sleep 0.1; i=$((i+1)); done; sleep " +
             js::NumberString(seconds) + "; open \"$1\"",
         "open-again", deps().bundle_path(), std::to_string(deps().pid())});
}

std::string_view Setup::ChromeStore() { return KST_CHROME_STORE_URL; }

void Setup::ShowTip() {
  const auto [pick, narrate] = deps().chords();
  deps().tip("Kestrine lives up here.",
             "Hold " + pick + " anywhere to pick, " + narrate + " to narrate.",
             kTipFor);
}

void Setup::Reset() { Mem() = Remembered{}; }

}  // namespace kst::mac
