#include "testkit/as_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"

namespace kst::testkit {
namespace {

// The first range of subordinate ids that `file` (/etc/subuid,
// /etc/subgid: "<user name or id>:<first>:<count>" lines) gives this
// user, as {first, count}.
std::optional<std::pair<unsigned long, unsigned long>> SubordinateIds(
    const std::string& file) {
  const std::string uid = std::to_string(getuid());
  const passwd* pw = getpwuid(getuid());
  const std::string name = pw != nullptr ? pw->pw_name : uid;
  std::istringstream lines(ReadFile(file).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string who = line.substr(0, colon);
    if (who != name && who != uid) continue;
    unsigned long first = 0, count = 0;
    char sep = 0;
    std::istringstream rest(line.substr(colon + 1));
    if (rest >> first >> sep >> count && sep == ':') {
      return std::pair{first, count};
    }
  }
  return std::nullopt;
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
  const auto uids = SubordinateIds("/etc/subuid");
  const auto gids = SubordinateIds("/etc/subgid");
  if (!uids || !gids || uids->second < last_uid || gids->second < last_gid) {
    as.cannot = need +
                "/etc/subuid and /etc/subgid give the user no range of "
                "that many (useradd gives each new user 65536; usermod "
                "--add-subuids and --add-subgids give one)";
    return as;
  }
  // util-linux 2.38's order: outside, inside, count.
  const std::vector<std::string> inside = {
      *unshare,
      "--user",
      "--map-root-user",
      "--map-users=" + std::to_string(uids->first) + ",1," +
          std::to_string(last_uid),
      "--map-groups=" + std::to_string(gids->first) + ",1," +
          std::to_string(last_gid),
      "--"};
  RunOptions probe;
  probe.argv = inside;
  probe.argv.push_back("true");
  probe.timeout = std::chrono::seconds(30);
  const Result<ProcessResult> probed = RunProcess(probe);
  if (!probed || !probed->ok()) {
    as.cannot = need + "none could be made: " +
                (probed ? probed->err : probed.error().message());
    while (as.cannot.ends_with('\n')) as.cannot.pop_back();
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
