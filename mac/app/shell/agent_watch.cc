#include "mac/app/shell/agent_watch.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "base/env.h"
#include "mac/app/shell/log.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/system.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;

constexpr auto kFailedFor = std::chrono::seconds(1800);
constexpr auto kSettle = milliseconds(3000);
constexpr auto kApart = milliseconds(20000);
constexpr auto kToastSeconds = 5.0;
// How long after a run ends the changes it made may still be arriving: the
// folder watch batches for 1 s, and the batch then waits its turn on the
// main queue.
constexpr auto kOwnSettle = milliseconds(3000);

// The agents in the order of FoldersFor's lists.
constexpr std::string_view kAgents[] = {"claude", "pi", "opencode"};

std::string Joined(const std::vector<std::string>& parts,
                   std::string_view sep) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

// The member `key` when it is a list of strings; empty otherwise (also
// when one entry is not a string).
std::vector<std::string> Strings(const js::Object& result,
                                 std::string_view key) {
  const js::Value& v = result.Get(key);
  if (!v.IsArray()) return {};
  std::vector<std::string> out;
  for (const js::Value& e : v.AsArray()) {
    if (!e.IsString()) return {};
    out.push_back(e.AsString());
  }
  return out;
}

// The agents whose folders a run may have written to: those it set up
// (connected, re-pointed or failed), or all of them when the command
// itself failed, since it may have been stopped half-way.
std::set<size_t> Touched(const js::Object& result) {
  std::set<size_t> touched;
  if (result.Has("error")) {
    for (size_t i = 0; i < std::size(kAgents); ++i) touched.insert(i);
    return touched;
  }
  std::vector<std::string> names = Strings(result, "connected");
  for (std::string& name : Strings(result, "updated")) {
    names.push_back(std::move(name));
  }
  if (const js::Value& f = result.Get("failed"); f.IsObject()) {
    for (const std::string& name : f.AsObject().Keys()) names.push_back(name);
  }
  for (const std::string& name : names) {
    for (size_t i = 0; i < std::size(kAgents); ++i) {
      if (kAgents[i] == name) touched.insert(i);
    }
  }
  return touched;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& AgentWatch::Names() {
  static const auto* names =
      new std::map<std::string, std::string, std::less<>>{
          {"claude", "Claude Code"}, {"pi", "pi"}, {"opencode", "opencode"}};
  return *names;
}

AgentWatch& AgentWatch::Shared() {
  static AgentWatch* watch = [] {
    Hooks h;
    h.prepare = [](CLI::Body body) { CLI::Shared().Prepare(std::move(body)); };
    h.connect = [](const std::vector<std::string>& except,
                   std::function<void(js::Object)> done) {
      CLI::Shared().ConnectAgents(except, std::move(done));
    };
    h.watch = [](std::vector<std::string> roots,
                 platform::ChangesHandler changed) {
      return platform::WatchFolders(std::move(roots), milliseconds(1000),
                                    std::move(changed));
    };
    h.now = [] { return platform::Now(); };
    h.after = [](milliseconds delay, std::function<void()> task) {
      platform::OnMainAfter(delay, std::move(task));
    };
    h.log = [](std::string_view message) { Log(message); };
    for (const std::string& entry : CurrentEnvironment()) {
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) {
        h.app_environment.emplace(entry.substr(0, eq), entry.substr(eq + 1));
      }
    }
    h.user_home = platform::UserHome();
    return new AgentWatch(std::move(h));
  }();
  return *watch;
}

AgentWatch::AgentWatch(Hooks hooks)
    : hooks_(std::move(hooks)), self_(std::make_shared<AgentWatch*>(this)) {}

AgentWatch::~AgentWatch() = default;

void AgentWatch::SetUi(Ui ui) { ui_ = std::move(ui); }

AgentWatch::Folders AgentWatch::FoldersFor(const std::string& user_home,
                                           const Environment& env) {
  std::string config = user_home + "/.config";
  if (auto it = env.find("XDG_CONFIG_HOME");
      it != env.end() && !it->second.empty()) {
    config = it->second;
  }
  return {{user_home + "/.claude", user_home + "/.pi", config + "/opencode"},
          {user_home + "/.claude/plugins", user_home + "/.pi/agent",
           config + "/opencode"}};
}

void AgentWatch::Start() {
  std::weak_ptr<AgentWatch*> weak = self_;
  hooks_.prepare([weak](const Environment& env, const Runtime& runtime) {
    auto self = weak.lock();
    if (!self) return;
    AgentWatch& w = **self;
    if (runtime.bundled) {
      w.enabled_ = true;
    } else {
      auto it = w.hooks_.app_environment.find("KESTRINE_AUTO_CONNECT");
      w.enabled_ = it != w.hooks_.app_environment.end() && it->second == "1";
    }
    if (!w.enabled_) {
      w.hooks_.log(
          "agents: auto-connect off in this dev build "
          "(KESTRINE_AUTO_CONNECT=1 turns it on)");
      return;
    }
    w.Check("launch");
    w.Watch(env);
  });
}

void AgentWatch::Watch(const Environment& env) {
  Folders folders = FoldersFor(hooks_.user_home, env);
  roots_ = folders.roots;
  interesting_ = folders.interesting;
  std::weak_ptr<AgentWatch*> weak = self_;
  stream_ =
      hooks_.watch(roots_, [weak](std::vector<platform::PathChange> batch) {
        if (auto self = weak.lock()) (*self)->Changed(batch);
      });
  if (!stream_) {
    hooks_.log("agents: couldn't watch " + Joined(roots_, ", "));
    return;
  }
  std::vector<std::string> shown;
  for (const std::string& root : roots_) {
    const std::string& home = hooks_.user_home;
    if (!home.empty() && (root == home || root.starts_with(home + "/"))) {
      shown.push_back("~" + root.substr(home.size()));
    } else {
      shown.push_back(root);
    }
  }
  hooks_.log("agents: watching " + Joined(shown, ", "));
}

bool AgentWatch::Counts(const platform::PathChange& change) const {
  std::string_view path = change.path;
  if (path.ends_with('/')) path.remove_suffix(1);
  if (change.flags & platform::kRootChanged) return true;
  const bool is_root =
      std::find(roots_.begin(), roots_.end(), path) != roots_.end();
  if (is_root && (change.flags & platform::kItemCreated)) return true;
  for (const std::string& dir : interesting_) {
    if (path == dir || (path.size() > dir.size() && path.starts_with(dir) &&
                        path[dir.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::chrono::milliseconds AgentWatch::DelayAfter(platform::Time last_run,
                                                 platform::Time now) {
  if (last_run == platform::Time::min()) return kSettle;
  // A clock set back must not hold a run off for longer than the spacing.
  const auto since = std::chrono::duration_cast<milliseconds>(now - last_run);
  return std::clamp(kApart - since, kSettle, kApart);
}

std::optional<size_t> AgentWatch::AgentOf(std::string_view path) const {
  if (path.ends_with('/')) path.remove_suffix(1);
  for (size_t i = 0; i < roots_.size() && i < std::size(kAgents); ++i) {
    const std::string& root = roots_[i];
    if (path == root || (path.size() > root.size() && path.starts_with(root) &&
                         path[root.size()] == '/')) {
      return i;
    }
  }
  return std::nullopt;
}

void AgentWatch::Changed(const std::vector<platform::PathChange>& changes) {
  // A run writes into the folders of the agents it sets up, and must not
  // take its own writes for the user's: changes that come while it runs
  // wait for its result, and those in the folders it set up are dropped,
  // until the last of its changes has had time to arrive.
  const platform::Time now = hooks_.now();
  bool counted = false;
  for (const platform::PathChange& change : changes) {
    if (!Counts(change)) continue;
    const std::optional<size_t> agent = AgentOf(change.path);
    if (running_) {
      held_.insert(agent.value_or(std::size(kAgents)));
      continue;
    }
    if (agent && own_.contains(*agent) && now < own_until_) continue;
    counted = true;
  }
  if (!counted) return;
  // Each counted batch replaces the waiting run: a burst gives one run,
  // after its last batch.
  const uint64_t mine = ++scheduled_;
  pending_ = mine;
  std::weak_ptr<AgentWatch*> weak = self_;
  hooks_.after(DelayAfter(last_run_, hooks_.now()), [weak, mine] {
    auto self = weak.lock();
    if (!self || (*self)->pending_ != mine) return;
    (*self)->pending_ = 0;
    (*self)->Check("folder changed");
  });
}

void AgentWatch::Check(const std::string& reason) {
  if (!enabled_) return;
  if (running_) {
    again_ = reason;
    return;
  }
  running_ = true;
  const platform::Time now = hooks_.now();
  last_run_ = now;
  std::vector<std::string> except;
  for (const auto& [name, at] : failed_at_) {
    if (now - at < kFailedFor) except.push_back(name);  // map order: sorted
  }
  std::weak_ptr<AgentWatch*> weak = self_;
  hooks_.connect(except, [weak, reason](js::Object result) {
    auto self = weak.lock();
    if (!self) return;
    AgentWatch& w = **self;
    w.running_ = false;
    w.Handle(result, reason);
    w.own_ = Touched(result);
    w.own_until_ = w.hooks_.now() + kOwnSettle;
    // A change during the run in a folder it did not set up was the
    // user's: run again right away.
    const bool theirs =
        std::any_of(w.held_.begin(), w.held_.end(),
                    [&w](size_t agent) { return !w.own_.contains(agent); });
    w.held_.clear();
    if (theirs && !w.again_) w.again_ = "folder changed";
    if (w.again_) {
      std::string next = std::move(*w.again_);
      w.again_.reset();
      w.Check(next);
    }
  });
}

void AgentWatch::Handle(const js::Object& result, const std::string& reason) {
  const std::vector<std::string> connected = Strings(result, "connected");
  const std::vector<std::string> updated = Strings(result, "updated");
  std::vector<std::pair<std::string, std::string>> failed;
  if (const js::Value& f = result.Get("failed"); f.IsObject()) {
    for (const auto& [name, message] : f.AsObject().Entries()) {
      if (!message.IsString()) {
        failed.clear();
        break;
      }
      failed.emplace_back(name, message.AsString());
    }
  }

  for (const std::string& name : connected) failed_at_.erase(name);
  for (const std::string& name : updated) failed_at_.erase(name);
  const platform::Time now = hooks_.now();
  for (const auto& [name, message] : failed) {
    failed_at_[name] = now;
    hooks_.log("agents: couldn't connect " + name + ": " + message);
  }
  if (!connected.empty() || !updated.empty()) {
    hooks_.log("agents (" + reason + "): connected " +
               (connected.empty() ? "-" : Joined(connected, ", ")) +
               ", re-pointed " +
               (updated.empty() ? "-" : Joined(updated, ", ")));
  }
  if (result.Has("agents") && ui_.emit) {
    ui_.emit(js::NewObject("type", "agents", "agents", result.Get("agents")));
  }
  const bool setup_due = ui_.setup_due && ui_.setup_due();
  const bool setup_shown = ui_.setup_shown && ui_.setup_shown();
  if (!connected.empty() && !setup_due && !setup_shown && ui_.toast) {
    std::vector<std::string> shown;
    for (const std::string& name : connected) {
      auto it = Names().find(name);
      shown.push_back(it == Names().end() ? name : it->second);
    }
    ui_.toast(js::NewObject("text", "Kestrine connected to " + Listed(shown) +
                                        ". New sessions will have it."),
              kToastSeconds);
  }
}

std::string AgentWatch::Listed(const std::vector<std::string>& names) {
  if (names.size() <= 2) return Joined(names, " and ");
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return Joined(head, ", ") + " and " + names.back();
}

}  // namespace kst::mac
