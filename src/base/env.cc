/*
 * Lookups try a table of overrides first and fall back to the process environment, which is only
 * read here. Each public function that touches the table takes its one mutex. A batch of changes
 * goes in under a single hold, so CurrentEnvironment sees it whole or not yet.
 */
#include "base/env.h"

#include <unistd.h>  // environ

#include <cstdlib>
#include <map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kst {
namespace {

struct Overrides {
  Mutex mu;
  // A value sets the name, none hides the process environment's.
  std::map<std::string, std::optional<std::string>, std::less<>> table
      GUARDED_BY(mu);
};

Overrides& Table() {
  // Never deleted, so a thread still running while the process exits can go on using the table and
  // its mutex.
  static auto* overrides = new Overrides();
  return *overrides;
}

}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  Overrides& o = Table();
  {
    MutexLock lock(&o.mu);
    if (auto it = o.table.find(name); it != o.table.end()) return it->second;
  }
  // The copy supplies the terminating NUL that getenv needs and a string_view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string GetEnvText(std::string_view name) {
  return GetEnv(name).value_or(std::string());
}

void OverrideEnv(std::span<const EnvChange> changes) {
  Overrides& o = Table();
  MutexLock lock(&o.mu);
  for (const auto& [name, value] : changes) o.table[name] = value;
}

std::vector<std::string> CurrentEnvironment() {
  Overrides& o = Table();
  MutexLock lock(&o.mu);
  std::vector<std::string> env;
  std::map<std::string_view, bool> seen;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    auto it = o.table.find(name);
    if (it == o.table.end()) {
      env.emplace_back(entry);
      continue;
    }
    // The key views the map's own string, which stays valid while the lock is held.
    seen[it->first] = true;
    if (it->second) env.push_back(it->first + "=" + *it->second);
  }
  for (const auto& [name, value] : o.table) {
    if (value && !seen.contains(name)) env.push_back(name + "=" + *value);
  }
  return env;
}

void ClearEnvOverrides() {
  Overrides& o = Table();
  MutexLock lock(&o.mu);
  o.table.clear();
}

}  // namespace kst
