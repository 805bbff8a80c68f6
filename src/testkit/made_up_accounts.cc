/*
 * Builds copies of the account files with extra users and groups, and command lines that run a
 * program with those copies bound over the system's. The constructor does the preparation and
 * stops at the first obstacle, leaving the reason in unavailable_, so callers check that before
 * running anything. Bound supplies the namespace part of a command line, As and the second Run add
 * the change of user, and RunWords appends the program and hands everything to RunKst.
 */
#include "testkit/made_up_accounts.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/file.h"
#include "base/subprocess.h"

namespace kst::testkit {
namespace {

// Binds the two files over the system's, then runs the rest: what the
// mount namespace's first process does before it becomes the user.
constexpr const char* kBindThenRun =
    "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
    "shift 2 && exec \"$@\"";

}  // namespace

MadeUpAccounts::MadeUpAccounts(const std::vector<User>& users,
                               const std::vector<Group>& groups)
    : users_(users) {
  if (geteuid() != 0) {
    unavailable_ = "making up accounts needs root";
    return;
  }
  const std::optional<std::string> unshare = FindProgram("unshare");
  const std::optional<std::string> setpriv = FindProgram("setpriv");
  if (!unshare || !setpriv) {
    unavailable_ = "unshare and setpriv (util-linux) are not installed";
    return;
  }
  unshare_ = *unshare;
  setpriv_ = *setpriv;
  // A link where the two lie on one file system, else a copy.
  sanitizer_env_ = SanitizerOptionsForAnotherUser(shared_);
  kst_ = shared_.Sub("kst");
  std::error_code error;
  // A hard link cannot cross file systems, hence the copy as a fallback. The copy overwrites
  // error, so the message below tells why the copy failed.
  std::filesystem::create_hard_link(KstPath(), kst_, error);
  if (error && !std::filesystem::copy_file(KstPath(), kst_, error)) {
    unavailable_ = "kst could not be copied where every user may run it: " +
                   error.message();
    return;
  }
  std::string passwd = ReadFile("/etc/passwd").value_or("");
  std::string group = ReadFile("/etc/group").value_or("");
  // Without a final line feed the first added entry would run into the machine's last one.
  if (!passwd.empty() && !passwd.ends_with('\n')) passwd += '\n';
  if (!group.empty() && !group.ends_with('\n')) group += '\n';
  for (const User& u : users) {
    passwd += fmt::format("{}:x:{}:{}:{}:/nonexistent:/bin/sh\n", u.name, u.uid,
                          u.gid, u.gecos);
  }
  for (const Group& g : groups) {
    std::string members;
    for (const std::string& m : g.members) {
      // The comma goes before each member but the first: ann and bob become "ann,bob", and a group
      // without members ends in an empty field.
      members += (members.empty() ? "" : ",") + m;
    }
    group += fmt::format("{}:x:{}:{}\n", g.name, g.gid, members);
  }
  dir_.Write("passwd", passwd);
  dir_.Write("group", group);
  RunOptions probe;
  // A trial run of the whole chain, binds included, with a program that does nothing: being root
  // does not prove that mounting is permitted, as in a container.
  probe.argv = Bound({"true"});
  Result<ProcessResult> ran = RunProcess(probe);
  if (!ran || !ran->exited || ran->exit_code != 0) {
    unavailable_ = "root may not make a mount namespace here: " +
                   (ran ? ran->err : ran.error().message());
  }
}

std::vector<std::string> MadeUpAccounts::Bound(
    std::vector<std::string> then) const {
  // After -c and the script, "sh" becomes $0 and the two files $1 and $2; the script shifts those
  // away and executes the rest. Private propagation keeps the bind mounts from spreading back to
  // the machine's own namespace.
  std::vector<std::string> words = {unshare_,
                                    "--mount",
                                    "--propagation",
                                    "private",
                                    "--",
                                    "/bin/sh",
                                    "-c",
                                    kBindThenRun,
                                    "sh",
                                    dir_.Sub("passwd"),
                                    dir_.Sub("group")};
  words.insert(words.end(), std::make_move_iterator(then.begin()),
               std::make_move_iterator(then.end()));
  return words;
}

std::vector<std::string> MadeUpAccounts::As(const std::string& name) const {
  const auto user = std::ranges::find(users_, name, &User::name);
  // An unknown name, including one that only the machine's own database lists, yields a command
  // that fails whatever words are appended, so nothing runs as root by mistake.
  if (user == users_.end()) return {"false"};
  // setpriv runs inside the namespace, after the mounts that need root, so --init-groups looks the
  // groups up in the made-up database.
  return Bound({setpriv_, fmt::format("--reuid={}", user->uid),
                fmt::format("--regid={}", user->gid), "--init-groups"});
}

ProcessResult MadeUpAccounts::RunWords(std::vector<std::string> words,
                                       std::vector<std::string> args,
                                       const KstOptions& options) const {
  KstOptions run = options;
  run.env.insert(run.env.end(), sanitizer_env_.begin(), sanitizer_env_.end());
  // The first word becomes the program and the others its arguments, replacing any program the
  // caller set. The words are not empty: As and Bound both return at least one.
  run.program = words.front();
  words.erase(words.begin());
  words.insert(words.end(), std::make_move_iterator(args.begin()),
               std::make_move_iterator(args.end()));
  return RunKst(std::move(words), run);
}

ProcessResult MadeUpAccounts::Run(const std::string& name,
                                  std::vector<std::string> args,
                                  const KstOptions& options) const {
  return RunWords(As(name), std::move(args), options);
}

ProcessResult MadeUpAccounts::Run(uid_t uid, gid_t gid,
                                  std::vector<std::string> args,
                                  const KstOptions& options) const {
  // The ids are passed as numbers and the supplementary groups cleared, so no database entry is
  // needed; --init-groups would have to look the user up.
  return RunWords(Bound({setpriv_, fmt::format("--reuid={}", uid),
                         fmt::format("--regid={}", gid), "--clear-groups"}),
                  std::move(args), options);
}

}  // namespace kst::testkit
