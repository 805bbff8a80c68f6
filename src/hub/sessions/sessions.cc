#include "hub/sessions/sessions.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "hub/sessions/routing.h"
#include "js/regex.h"
#include "js/strings.h"
#include "proc/harness.h"
#include "proc/process.h"

namespace kst::hub {
namespace {

// Prompts are noted whole-text-short, for one line in a list.
constexpr int64_t kPromptUnits = 160;

// 2^63: the first double that no signed 64-bit integer holds.
constexpr double kPidLimit = 9223372036854775808.0;

}  // namespace

int64_t PidOf(const js::Value& v) {
  const double n = js::Number(v);
  if (!(n > 0) || n >= kPidLimit || std::floor(n) != n) return 0;
  return static_cast<int64_t>(n);
}

std::string PathBase(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

namespace {

// What a new agent process is read for.
struct ProcessRead {
  std::string harness;
  std::string cwd;
  std::string branch;
};

// Registers the session of the agent process `pid` read as `read`, unless
// it has one by now or has ended.
void MakeSession(Hub& hub, int64_t pid, ProcessRead read)
    REQUIRES(hub.mu(), hub_state) {
  const std::string id = fmt::format("s_{}", pid);
  if (hub.sessions.store.Has(id) || !proc::IsAlive(pid)) return;
  auto s = std::make_shared<Session>();
  s->id = id;
  s->harness = std::move(read.harness);
  s->cwd = std::move(read.cwd);
  s->branch = std::move(read.branch);
  s->pid = pid;
  const std::string folder = PathBase(s->cwd);
  const std::string label = proc::HarnessLabel(s->harness) + " \u00b7 " +
                            (folder.empty() ? s->harness : folder);
  AddSession(hub, std::move(s), label);
}

// Reads the new agent processes that wait, kSessionReaders at a time, each
// as a task that gives the hub lock up around ps, lsof and git (as the
// branch refresh does), makes its session and settles its future.
void ReadNewProcesses(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  SessionState& st = hub.sessions;
  while (!st.to_read.empty() && st.readers.TryTake()) {
    const int64_t pid = st.to_read.front();
    st.to_read.pop_front();
    hub.rt.Later([&hub, pid] {
      hub.AssertHeld();
      ProcessRead read = hub.rt.Block([pid] {
        ProcessRead r;
        r.harness = proc::HarnessName(pid);
        r.cwd = proc::ProcessCwd(pid);
        r.branch = proc::GitBranch(r.cwd);
        return r;
      });
      MakeSession(hub, pid, std::move(read));
      SessionState& s = hub.sessions;
      s.readers.Give();
      if (auto it = s.reading.find(pid); it != s.reading.end()) {
        const task::Future made = it->second;
        s.reading.erase(it);
        made.Settle(js::Value());
      }
      ReadNewProcesses(hub);
    });
  }
}

}  // namespace

task::Co<SessionRef> EnsureSession(Hub& hub, js::Value pid_value) {
  const int64_t pid = PidOf(pid_value);
  if (pid == 0) co_return nullptr;
  // Before the lookup: a session whose process has ended is no longer
  // anyone's, even while the reaper has yet to come by.
  if (!proc::IsAlive(pid)) co_return nullptr;
  const std::string id = fmt::format("s_{}", pid);
  if (SessionRef s = hub.sessions.store.Get(id)) {
    s->last_seen = Now();
    co_return s;
  }
  SessionState& st = hub.sessions;
  auto [reading, fresh] = st.reading.try_emplace(pid);
  const task::Future made = reading->second;
  if (fresh) {
    st.to_read.push_back(pid);
    ReadNewProcesses(hub);
  }
  // Made meanwhile (with its first lastSeen, as broadcast), or not at all.
  (void)co_await hub.rt.Await(made);
  co_return hub.sessions.store.Get(id);
}

SessionRef AddSession(Hub& hub, SessionRef s, const std::string& label) {
  const std::vector<SessionRef> all = hub.sessions.store.All();
  std::set<std::string_view> used;
  for (const SessionRef& other : all) used.insert(other->color);
  // The count's colour stands only when all nine are taken; otherwise the
  // first free one, so a reaped session's colour comes back first.
  s->color = kSessionColors[all.size() % kSessionColors.size()];
  for (std::string_view color : kSessionColors) {
    if (!used.contains(color)) {
      s->color = color;
      break;
    }
  }
  s->project = PathBase(s->cwd);
  if (s->project.empty()) s->project = s->harness;
  if (s->last_seen == 0) s->last_seen = Now();
  s->label = UniqueLabel(hub, label, nullptr);
  hub.sessions.store.Set(s);
  hub.Log("session +", s->id, s->label, s->cwd);
  BroadcastSessions(hub);
  return s;
}

std::string UniqueLabel(Hub& hub, const std::string& label,
                        const Session* except) {
  std::set<std::string, std::less<>> taken;
  for (const SessionRef& s : hub.sessions.store.All()) {
    if (s.get() != except) taken.insert(s->label);
  }
  if (!taken.contains(label)) return label;
  for (int n = 2;; ++n) {
    std::string numbered = fmt::format("{} #{}", label, n);
    if (!taken.contains(numbered)) return numbered;
  }
}

void NotePrompt(Hub& hub, Session& s, const js::Value& text) {
  static const std::unique_ptr<RE2> kSpaces = js::MustCompile(R"(\s+)");
  std::string note = js::Truthy(text) ? js::Str(text) : std::string();
  RE2::GlobalReplace(&note, *kSpaces, " ");
  s.last_prompt = js::Slice(note, 0, kPromptUnits);
  s.last_prompt_at = Now();
  BroadcastSessions(hub);
}

js::Array SessionList(Hub& hub) {
  js::Array list;
  for (const SessionRef& s : hub.sessions.store.All()) {
    list.emplace_back(PublicSession(*s));
  }
  return list;
}

void ReapSessions(Hub& hub) {
  bool removed = false;
  for (const SessionRef& s : hub.sessions.store.All()) {
    if (!s->host.empty()) {
      if (s->peer || Now() - s->offline_at < kOfflineKeepMs) continue;
      hub.sessions.store.Remove(s->id);
      hub.Log("session -", s->id, s->label, "(link down)");
    } else {
      if (proc::IsAlive(s->pid)) continue;
      hub.sessions.store.Remove(s->id);
      hub.Log("session -", s->id, s->label);
    }
    removed = true;
  }
  if (removed) BroadcastSessions(hub);
}

void RefreshBranches(Hub& hub) {
  bool changed = false;
  // The records of this list are written even when one leaves the store
  // while git runs: only the store decides what is listed.
  for (const SessionRef& s : hub.sessions.store.All()) {
    if (!s->host.empty()) continue;
    const std::string cwd = s->cwd;
    std::string branch = hub.rt.Block([&cwd] { return proc::GitBranch(cwd); });
    if (branch != s->branch) {
      s->branch = std::move(branch);
      changed = true;
    }
  }
  if (changed) BroadcastSessions(hub);
}

}  // namespace kst::hub
