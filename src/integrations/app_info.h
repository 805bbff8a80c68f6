// What the pipeline knows of a picked app before any surface or enricher
// runs: its executable, command line, bundle, frameworks and markers,
// gathered from the process table and the file system and kept per
// process for a minute, plus what belongs to the pick itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "integrations/app.h"
#include "integrations/lib/proc.h"
#include "integrations/lib/process_list.h"
#include "integrations/lib/sources/bundle.h"
#include "task/mutex.h"

namespace kst::integrations {

// The outside facilities the app facts come from (the probes of lib by
// default; tests count or replace them). Each answers within its own
// bound and never fails: an unknown value is empty.
struct AppProbes {
  std::function<std::string(long long pid)> exe = lib::PsExe;
  std::function<std::string(long long pid)> args = lib::PsArgs;
  std::function<lib::Contents(const std::string& bundle)> contents =
      lib::BundleContents;
  std::function<std::vector<std::string>(const std::string& path,
                                         const std::vector<std::string>&)>
      markers = lib::BinaryMarkers;
  std::function<std::vector<lib::Proc>()> processes = lib::ProcessList;
};

// The marker texts an executable is searched for: Tauri's.
inline const std::vector<std::string>& AppMarkers() {
  static const auto* markers = new std::vector<std::string>{"__TAURI"};
  return *markers;
}

// The facts of each process, kept for a minute. Thread-safe: the lock is
// held only to look up or store, so two callers may both query the same
// process and the later store wins.
class AppInfoCache {
 public:
  using Clock = std::chrono::steady_clock;
  // An entry serves this long, for picks that name the same bundle.
  static constexpr std::chrono::seconds kFresh{60};

  explicit AppInfoCache(AppProbes probes = {},
                        std::function<Clock::time_point()> now = Clock::now);
  AppInfoCache(const AppInfoCache&) = delete;
  AppInfoCache& operator=(const AppInfoCache&) = delete;

  // The app that `data` picked. With pid 0 no process is queried. The
  // process's executable and command line are read at the same time; the
  // executable is searched for markers only when its frameworks tell
  // neither Electron nor Flutter and it is not one of Apple's. `procs` is
  // filled for simulators and emulators only. Blocks on ps (about 0.8 s
  // at most) unless the process's facts are cached.
  App Get(const PickData& data);

 private:
  struct Entry {
    Clock::time_point at;
    App info;  // name, bundleId, pid, exe, bundle, args, frameworks,
               // asar, appDir and markers
  };
  App Build(const PickData& data, long long pid) const;

  const AppProbes probes_;
  const std::function<Clock::time_point()> now_;
  task::Mutex mu_;
  std::map<long long, Entry> entries_ GUARDED_BY(mu_);
};

// AppInfoCache::Get of the program's one cache.
App AppInfo(const PickData& data);

// Whether the app is the iOS Simulator, an Android emulator (by its name
// or executable), or runs one (a separate -avd argument).
bool SimOrEmulator(const App& app);

}  // namespace kst::integrations
