// Keeping the coding agents connected without the user doing anything: at
// launch, whenever an agent's configuration folder changes and whenever the
// drawer opens, `kst agents --connect` runs; new connections are told in a
// toast and in the drawer page, and an agent whose connection failed is
// passed over for half an hour.
//
// Everything runs on the main queue: start, check, the folder batches, the
// debounced run and the run's result. At most one run is under way.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "js/value.h"
#include "mac/app/shell/cli.h"
#include "mac/platform/clock.h"
#include "mac/platform/file_watch.h"

namespace kst::mac {

class AgentWatch {
 public:
  // What the watch works with. The app's own instance takes the CLI
  // runner, the folder watch, the clock, the main queue and the log;
  // tests give their own.
  struct Hooks {
    // The prepared environment and runtime (CLI::Prepare).
    std::function<void(CLI::Body)> prepare;
    // `kst agents --connect`, passing over `except` (CLI::ConnectAgents).
    std::function<void(const std::vector<std::string>& except,
                       std::function<void(js::Object)> done)>
        connect;
    // Starts the watch over `roots` (WatchFolders with 1 s latency).
    std::function<std::unique_ptr<platform::FolderWatch>(
        std::vector<std::string> roots, platform::ChangesHandler changed)>
        watch;
    std::function<platform::Time()> now;
    // Runs the task on the main queue after the delay.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    std::function<void(std::string_view)> log;
    Environment app_environment;  // this process's own
    std::string user_home;
  };

  // What the watch shows the user; the app wires these at start-up once
  // the overlay, the drawer and onboarding are up. Left empty: nothing is
  // shown, and setup counts as neither due nor on screen.
  struct Ui {
    std::function<void(const js::Object& spec, double seconds)> toast;
    std::function<void(const js::Object& event)> emit;  // to the drawer page
    std::function<bool()> setup_due;
    std::function<bool()> setup_shown;
  };

  // Agent name -> the name the user knows it by.
  static const std::map<std::string, std::string, std::less<>>& Names();

  // The app's own, made on first use. Main thread.
  static AgentWatch& Shared();

  explicit AgentWatch(Hooks hooks);
  ~AgentWatch();
  AgentWatch(const AgentWatch&) = delete;
  AgentWatch& operator=(const AgentWatch&) = delete;

  void SetUi(Ui ui);

  // Once, at launch: decides whether runs are allowed (always with the
  // bundled kst; in a development build only with KESTRINE_AUTO_CONNECT
  // "1"), and then runs for "launch" and watches the folders.
  void Start();

  // One run of `kst agents --connect`, `reason` going into its log line.
  // While a run is under way the reason is kept (the latest one) and runs
  // right after. Does nothing while runs are not allowed.
  void Check(const std::string& reason);

  // Whether runs are allowed; false until Start decides.
  bool enabled() const { return enabled_; }
  bool running() const { return running_; }
  const std::vector<std::string>& roots() const { return roots_; }
  const std::vector<std::string>& interesting() const { return interesting_; }

  // The pieces, for tests.

  // The watched roots and the folders whose contents matter, for the
  // user's home and the prepared environment (XDG_CONFIG_HOME when set and
  // not empty, else ~/.config): Claude Code, pi, opencode, in this order.
  struct Folders {
    std::vector<std::string> roots, interesting;
  };
  static Folders FoldersFor(const std::string& user_home,
                            const Environment& env);
  // A batch of changes: schedules a run when one of them counts and was
  // not made by a run of the watch itself. Changes during a run wait for
  // its end, which runs again right away for one in the folder of an
  // agent the run did not set up; in the folders of those it set up
  // (all, when the command failed) changes are dropped until a few
  // seconds after its end.
  void Changed(const std::vector<platform::PathChange>& changes);
  // How long a counted change waits: 20 s after the last run started, but
  // at least 3 s.
  static std::chrono::milliseconds DelayAfter(platform::Time last_run,
                                              platform::Time now);
  // "a", "a and b", "a, b and c".
  static std::string Listed(const std::vector<std::string>& names);

 private:
  void Watch(const Environment& env);
  bool Counts(const platform::PathChange& change) const;
  // The index in roots_ of the agent folder `path` lies in.
  std::optional<size_t> AgentOf(std::string_view path) const;
  void Handle(const js::Object& result, const std::string& reason);

  Hooks hooks_;
  Ui ui_;
  bool enabled_ = false;
  std::unique_ptr<platform::FolderWatch> stream_;
  std::vector<std::string> roots_;
  std::vector<std::string> interesting_;
  uint64_t pending_ = 0;  // number of the debounced run that may fire; 0: none
  uint64_t scheduled_ = 0;  // numbers handed out so far
  bool running_ = false;
  std::optional<std::string> again_;
  // Agents (indices of roots_; roots_.size() for a path in none) whose
  // folders changed while the run was under way.
  std::set<size_t> held_;
  // Agents whose folders the last run may have written to, and until when
  // changes there are taken for its own.
  std::set<size_t> own_;
  platform::Time own_until_ = platform::Time::min();
  platform::Time last_run_ = platform::Time::min();
  std::map<std::string, platform::Time> failed_at_;
  // Held weakly by everything that calls back later.
  std::shared_ptr<AgentWatch*> self_;
};

}  // namespace kst::mac
