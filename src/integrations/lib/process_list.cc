/*
 * Turns ps output into a list of processes and keeps one such list for callers to share. Get
 * copies the kept list under the mutex; a caller that finds it missing or stale claims the refresh
 * through in_flight_ and hands Refresh to a thread. Refresh reads without the mutex, then stores
 * the list, its time and the cleared flag together and wakes the callers that had no list yet.
 */
#include "integrations/lib/process_list.h"

#include <re2/re2.h>

#include <charconv>

#include "integrations/lib/run.h"
#include "task/mutex.h"

namespace kst::integrations::lib {

std::vector<Proc> ParseProcessList(std::string_view ps_output) {
  static const RE2 line_pattern("^\\s*(\\d+)\\s+(.*)$");
  std::vector<Proc> list;
  while (!ps_output.empty()) {
    const size_t end = ps_output.find('\n');
    std::string_view line = ps_output.substr(0, end);
    ps_output.remove_prefix(end == std::string_view::npos ? ps_output.size()
                                                          : end + 1);
    std::string digits, args;
    if (!RE2::FullMatch(line, line_pattern, &digits, &args)) continue;
    Proc p;
    auto [rest, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), p.pid);
    // The pattern puts no limit on the number of digits, so a pid too large for its type is caught
    // here and its line dropped.
    if (ec != std::errc() || rest != digits.data() + digits.size()) continue;
    p.args = std::move(args);
    list.push_back(std::move(p));
  }
  return list;
}

std::vector<Proc> ReadProcessList() {
  std::optional<std::string> out =
      Run("ps", {"-axww", "-o", "pid=,args="}, std::chrono::seconds(1));
  if (!out) return {};
  return ParseProcessList(*out);
}

ProcessListCache::ProcessListCache(std::function<Clock::time_point()> now,
                                   std::function<std::vector<Proc>()> read)
    : now_(std::move(now)), read_(std::move(read)) {}

ProcessListCache::~ProcessListCache() = default;

std::vector<Proc> ProcessListCache::Get() {
  task::MutexLock lock(&mu_);
  if (list_ && now_() - taken_at_ < kFresh) return *list_;
  if (!in_flight_) {
    // Set before the lock can be released, so that no second caller starts a refresh too.
    in_flight_ = true;
    if (!refreshes_.Spawn([this] { Refresh(); })) {
      // No thread to be had: this caller refreshes, without the lock.
      task::MutexUnlock unlocked(&mu_);
      Refresh();
    }
  }
  while (!list_) refreshed_.Wait(&mu_);
  return *list_;
}

void ProcessListCache::Refresh() {
  std::vector<Proc> list = read_();
  {
    task::MutexLock lock(&mu_);
    list_ = std::move(list);
    taken_at_ = now_();
    in_flight_ = false;
  }
  refreshed_.SignalAll();
}

std::vector<Proc> ProcessList() {
  // Never destroyed: a refresh may still run while the program exits.
  static auto* cache = new ProcessListCache();
  return cache->Get();
}

}  // namespace kst::integrations::lib
