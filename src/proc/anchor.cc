/*
 * Reduces one ps listing to a map from pid to parent and command line, then follows parent links
 * through that map towards the agent. The walk uses only this snapshot, so it can be tested on
 * made-up tables. A session pid set in the environment settles the answer first, and ps is then
 * not run.
 */
#include "proc/anchor.h"

#include <re2/re2.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/env.h"
#include "base/subprocess.h"
#include "js/regex.h"
#include "proc/harness.h"

namespace kst::proc {
namespace {

constexpr int kMaxGenerations = 32;

// The whole text must be consumed, and digits too large for a long long fail, so such a row is
// dropped.
bool ParsePid(const std::string& text, long long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

ProcessTable ParseProcessTable(std::string_view ps_output) {
  static const std::unique_ptr<RE2> kRow =
      js::MustCompile("^\\s*(\\d+)\\s+(\\d+)\\s+(.*)$");
  static const std::unique_ptr<RE2> kFirstWord = js::MustCompile("^(\\S*)");
  ProcessTable table;
  size_t at = 0;
  // A final newline leaves at equal to size(), giving one more empty line, which kRow rejects;
  // then at passes size() and the loop ends.
  while (at <= ps_output.size()) {
    size_t end = ps_output.find('\n', at);
    if (end == std::string_view::npos) end = ps_output.size();
    const std::string_view line = ps_output.substr(at, end - at);
    at = end + 1;
    std::string pid_text, ppid_text;
    Entry entry;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), *kRow,
                        &pid_text, &ppid_text, &entry.args)) {
      continue;
    }
    long long pid = 0;
    if (!ParsePid(pid_text, pid) || !ParsePid(ppid_text, entry.ppid)) continue;
    RE2::PartialMatch(entry.args, *kFirstWord, &entry.comm);
    table[pid] = std::move(entry);
  }
  return table;
}

ProcessTable ReadProcessTable() {
  RunOptions options;
  options.argv = {"ps", "-axww", "-o", "pid=,ppid=,args="};
  Result<ProcessResult> done = RunProcess(options);
  // Whatever ps printed counts, even when it then failed.
  return done ? ParseProcessTable(done->out) : ProcessTable{};
}

long long AnchorIn(const ProcessTable& table, long long start) {
  long long pid = start;
  long long fallback = 0;
  // The bound also stops a walk whose parent links form a loop.
  for (int i = 0; i < kMaxGenerations && pid > 1; ++i) {
    auto row = table.find(pid);
    if (row == table.end()) break;
    if (!KnownHarness(row->second.args).empty()) return pid;
    // Only the nearest candidate is kept, and the walk goes on: from make (200) under codex (100),
    // 200 is noted but 100 returned.
    if (fallback == 0 && !IsWrapper(Base(row->second.comm))) fallback = pid;
    pid = row->second.ppid;
  }
  return fallback;
}

long long Anchor() { return AnchorIn(ReadProcessTable(), getppid()); }

js::Value AnchorPid() {
  const std::string env = GetEnvText("KESTRINE_SESSION_PID");
  if (!env.empty()) {
    const double n = js::Number(std::string_view(env));
    if (std::isnan(n)) return js::null;
    return n;
  }
  const long long pid = Anchor();
  if (pid > 0) return pid;
  return js::null;
}

}  // namespace kst::proc
