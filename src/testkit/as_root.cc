#include "testkit/as_root.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/shell_word.h"
#include "base/subprocess.h"

namespace kst::testkit {
namespace {

// The "<user name or id>:<first>:<count>" lines of a subordinate-id
// file (/etc/subuid, /etc/subgid) that can be read, in order.
struct IdRange {
  std::string who;
  unsigned long first = 0, count = 0;
};
std::vector<IdRange> IdRanges(std::string_view text) {
  std::vector<IdRange> ranges;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    IdRange range{.who = line.substr(0, colon)};
    char sep = 0;
    std::istringstream rest(line.substr(colon + 1));
    if (rest >> range.first >> sep >> range.count && sep == ':') {
      ranges.push_back(std::move(range));
    }
  }
  return ranges;
}

// This user's name as the account database gives it, else its uid.
std::string UserName() {
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : std::to_string(getuid());
}

// The kernel's overflow id (/proc/sys/kernel/overflowuid or -gid): what a
// namespace shows for an owner it does not map.
unsigned long Overflow(const char* file) {
  const std::string text = ReadFile(file).value_or("65534");
  return std::strtoul(text.c_str(), nullptr, 10);
}

// What GoogleTest printed for a skip: the lines between
// "<file>:<line>: Skipped" and "[  SKIPPED ]", without the blank ones
// around them.
std::string SkipCause(std::string_view out) {
  const size_t marker = out.find(": Skipped\n");
  if (marker == std::string_view::npos) return {};
  const size_t from = marker + 10;
  const size_t to = out.find("[  SKIPPED ]", from);
  std::string_view cause = out.substr(from, to - from);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) {
    cause.remove_suffix(1);
  }
  return std::string(cause);
}

}  // namespace

std::optional<unsigned long> SubordinateRange(std::string_view file,
                                              const std::string& user,
                                              uid_t uid, unsigned long count) {
  for (const IdRange& range : IdRanges(file)) {
    if ((range.who == user || range.who == std::to_string(uid)) &&
        range.count >= count) {
      return range.first;
    }
  }
  return std::nullopt;
}

std::string AddSubordinateIds(std::string_view subuid, std::string_view subgid,
                              const std::string& user, unsigned long count) {
  // Where useradd starts them (SUB_UID_MIN), or past every range given.
  unsigned long first = 100000;
  for (const std::string_view file : {subuid, subgid}) {
    for (const IdRange& range : IdRanges(file)) {
      first = std::max(first, range.first + range.count);
    }
  }
  const std::string ids =
      std::to_string(first) + "-" + std::to_string(first + count - 1);
  return "usermod --add-subuids " + ids + " --add-subgids " + ids + " " +
         ShellWord(user);
}

std::string NamespaceProbe(std::vector<std::string> argv,
                           std::chrono::milliseconds limit) {
  RunOptions probe;
  probe.argv = std::move(argv);
  probe.timeout = limit;
  // What the program said is all in the pipes once it has ended; a helper
  // it left holding them goes with its group.
  probe.drain_limit = std::chrono::milliseconds(100);
  probe.end_group = true;
  const Result<ProcessResult> ran = RunProcess(probe);
  if (!ran) return ran.error().message();
  if (ran->exited && ran->exit_code == 0 && !ran->timed_out) return "";
  std::string text = ran->out + ran->err;
  while (text.ends_with('\n')) text.pop_back();
  if (ran->timed_out) {
    return fmt::format("{} did not end within {:g} s{}{}", probe.argv[0],
                       static_cast<double>(limit.count()) / 1000,
                       text.empty() ? "" : ": ", text);
  }
  if (!text.empty()) return text;
  if (ran->exited) {
    return fmt::format("{} exited with {}", probe.argv[0], ran->exit_code);
  }
  return fmt::format("{} ended by signal {}", probe.argv[0], ran->signal);
}

AsRoot RunAsRoot(const std::string& name) {
  AsRoot as;
  if (geteuid() == 0) return as;
  // The ids up to the kernel's overflow id, which stays unmapped: the
  // folders of owners outside the namespace (root's / and /tmp) then show
  // as that id, which no account inside has, as they do to a plain user's
  // sandbox. Mapped, it would make them nobody's.
  const unsigned long last_uid = Overflow("/proc/sys/kernel/overflowuid") - 1;
  const unsigned long last_gid = Overflow("/proc/sys/kernel/overflowgid") - 1;
  const std::string need =
      "as a plain user, this test runs as root of a user namespace whose "
      "ids 1 to " +
      std::to_string(last_uid) + " are the user's subordinate ones: ";
  const std::optional<std::string> unshare = FindProgram("unshare");
  if (!unshare) {
    as.cannot = need + "unshare (util-linux) is not installed";
    return as;
  }
  if (!FindProgram("newuidmap") || !FindProgram("newgidmap")) {
    as.cannot = need +
                "newuidmap and newgidmap, which map them, are not installed "
                "(Debian's uidmap; scripts/deps.sh installs it)";
    return as;
  }
  const std::string subuid = ReadFile("/etc/subuid").value_or("");
  const std::string subgid = ReadFile("/etc/subgid").value_or("");
  const std::string user = UserName();
  const auto uids = SubordinateRange(subuid, user, getuid(), last_uid);
  const auto gids = SubordinateRange(subgid, user, getuid(), last_gid);
  if (!uids || !gids) {
    as.cannot =
        need + "/etc/subuid and /etc/subgid give the user no range " +
        "of that many; to give it one, run as root: " +
        AddSubordinateIds(subuid, subgid, user,
                          std::max({kSubordinateIds, last_uid, last_gid}));
    return as;
  }
  // util-linux 2.38's order: outside, inside, count.
  const std::vector<std::string> inside = {
      *unshare,
      "--user",
      "--map-root-user",
      "--map-users=" + std::to_string(*uids) + ",1," + std::to_string(last_uid),
      "--map-groups=" + std::to_string(*gids) + ",1," +
          std::to_string(last_gid),
      "--"};
  std::vector<std::string> probe = inside;
  probe.push_back("true");
  if (const std::string said = NamespaceProbe(probe, std::chrono::seconds(30));
      !said.empty()) {
    as.cannot = need + "none could be made: " + said;
    return as;
  }

  std::error_code error;
  const std::string self =
      std::filesystem::read_symlink("/proc/self/exe", error);
  RunOptions again;
  again.argv = inside;
  again.argv.insert(again.argv.end(),
                    {self, "--gtest_filter=" + name, "--gtest_color=no"});
  // A hub the test left behind may hold the output open: once the test's
  // program has ended, what it wrote is all that counts.
  again.drain_limit = std::chrono::seconds(5);
  const Result<ProcessResult> ran = RunProcess(again);
  as.ran_elsewhere = true;
  if (!ran) {
    as.failed = "the test could not run again as root of a user namespace: " +
                ran.error().message();
    return as;
  }
  const std::string said = ran->out + ran->err;
  const bool passed = ran->exited && ran->exit_code == 0;
  if (passed && said.find("[  SKIPPED ] " + name) != std::string::npos) {
    as.cannot = SkipCause(said);
    if (as.cannot.empty()) as.cannot = "skipped with no cause given";
    return as;
  }
  if (!passed || said.find("[       OK ] " + name) == std::string::npos) {
    as.failed =
        "run again as root of a user namespace, the test failed:\n" + said;
    return as;
  }
  std::printf("ran again as root of a user namespace:\n%s", said.c_str());
  return as;
}

}  // namespace kst::testkit
