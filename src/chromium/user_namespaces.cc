/*
 * Turns a refused unshare into a sentence about the system setting behind it. NoUserNamespace
 * looks up the program and has UnshareRefusal run it; the words of a failed run go to Explained,
 * which reads the settings and hands both to NoNamespaceCause. That function looks at nothing but
 * its arguments, so it can be tried with made-up settings. An empty optional means success from
 * UnshareRefusal and NoUserNamespace, but "no cause known" from NoNamespaceCause.
 */
#include "chromium/user_namespaces.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/file.h"
#include "base/one_line.h"
#include "base/subprocess.h"
#include "chromium/last_words.h"

namespace kst::chromium {
namespace {

// How long trying unshare once may take.
constexpr std::chrono::seconds kTrial{10};

// Dropping the line feed at the end is what lets NoNamespaceCause compare with "0" and "1": a file
// holding "0\n" gives "0". A file that cannot be read gives nothing, an empty one an empty string.
std::optional<std::string> Sysctl(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return std::nullopt;
  std::string value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
    value.pop_back();
  }
  return value;
}

// Whether this process's root is not its init's.
std::optional<bool> Chrooted() {
  struct stat own{};
  struct stat init{};
  if (stat("/", &own) == 0 && stat("/proc/1/root/", &init) == 0) {
    // Inode numbers repeat across file systems, so two roots are the same only when device and
    // inode both match.
    return own.st_dev != init.st_dev || own.st_ino != init.st_ino;
  }
  // Only root may look at init's root. A process's mount table lists only
  // the mounts it can reach from its own root, so one chrooted into a
  // folder (which is no mount) has none at "/".
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return std::nullopt;
  std::string line;
  while (std::getline(mounts, line)) {
    // "<id> <parent> <major:minor> <root> <mount point> ..."
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // The fifth field decides, not the fourth, which is "/" for many mounts elsewhere: "25 1 8:1 /
    // /home" has root "/" but point "/home" and is passed over.
    if (fields >> id >> parent >> device >> root >> point && point == "/") {
      return false;
    }
  }
  return true;
}

std::string Container() {
  if (access("/.dockerenv", F_OK) == 0) return "docker";
  if (access("/run/.containerenv", F_OK) == 0) return "podman";
  // Anyone may set the variable: it is shown as one short line.
  std::optional<std::string> named = Sysctl("/run/systemd/container");
  // An empty file counts like a missing one. After this line `named` holds a value, so it can be
  // dereferenced below.
  if (!named || named->empty()) named = GetEnvText("container");
  return OneLine(*named, 64);
}

bool Says(const std::string& said, const char* error) {
  return said.find(error) != std::string::npos;
}

}  // namespace

NamespaceSetting ReadNamespaceSetting() {
  NamespaceSetting s;
  // The effective user counts, the same one NoUserNamespace maps in its trial.
  s.root = geteuid() == 0;
  s.chroot = Chrooted();
  s.max_user_namespaces = Sysctl("/proc/sys/user/max_user_namespaces");
  s.unprivileged_userns_clone =
      Sysctl("/proc/sys/kernel/unprivileged_userns_clone");
  s.apparmor_restrict =
      Sysctl("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
  s.container = Container();
  return s;
}

std::optional<std::string> NoNamespaceCause(const NamespaceSetting& s,
                                            const std::string& said) {
  // ENOSPC: a limit on how many there may be.
  if (Says(said, "No space left on device")) {
    // An optional without a value never equals "0", so a limit that could not be read goes to the
    // message below, which then leaves out the " is ..." part.
    if (s.max_user_namespaces == "0") {
      return "user namespaces are turned off here (sysctl "
             "user.max_user_namespaces is 0)";
    }
    return "the user namespaces this process may make have run out (sysctl "
           "user.max_user_namespaces" +
           (s.max_user_namespaces ? " is " + *s.max_user_namespaces : "") +
           "; a user namespace it runs in may set a lower limit)";
  }
  if (!Says(said, "Operation not permitted")) return std::nullopt;
  // EPERM, from the kernel's own rules first, then the system's.
  if (s.chroot == true) {
    // A chroot that could not be told does not equal true either, and falls through to the checks
    // below.
    return std::string(
        "this process runs in a chroot, where the kernel gives no user "
        "namespace, even to root");
  }
  if (!s.root && s.unprivileged_userns_clone == "0") {
    return std::string(
        "unprivileged user namespaces are turned off here (sysctl "
        "kernel.unprivileged_userns_clone is 0)");
  }
  if (!s.root && s.apparmor_restrict == "1") {
    return std::string(
        "AppArmor restricts unprivileged user namespaces here (sysctl "
        "kernel.apparmor_restrict_unprivileged_userns is 1)");
  }
  // Comes last because being in a container proves nothing about the refusal: it is named only
  // when no more definite cause was found. Root is not exempt here, as it is from the two
  // switches.
  if (!s.container.empty()) {
    return "this process runs in a container (" + s.container +
           ") that allows no user namespaces";
  }
  return std::nullopt;
}

std::string Explained(const std::string& said) {
  std::optional<std::string> cause =
      NoNamespaceCause(ReadNamespaceSetting(), said);
  return cause ? *cause + " (" + said + ")" : said;
}

std::optional<std::string> UnshareRefusal(std::vector<std::string> unshare) {
  RunOptions trial;
  trial.argv = std::move(unshare);
  // The caller's closing "--" ends unshare's options, so this is the program it runs; as `true`
  // does nothing but succeed, a failure speaks of the unsharing.
  trial.argv.push_back("true");
  trial.capture_out = false;
  trial.timeout = kTrial;
  Result<ProcessResult> tried = RunProcess(trial);
  if (!tried) return OneLine(tried.error().message(), kLastWordsBound);
  if (tried->ok()) return std::nullopt;
  std::string why = LastLines(tried->err);
  if (why.empty()) {
    // A death by signal is numbered as shells do it: signal 9 gives 137. The number is used only
    // when unshare said nothing and did not time out.
    const int status = tried->exited ? tried->exit_code : 128 + tried->signal;
    why = tried->timed_out
              ? "unshare did not end within " + std::to_string(kTrial.count()) +
                    " s"
              : "unshare ended with exit status " + std::to_string(status);
  }
  return why;
}

std::optional<std::string> NoUserNamespace() {
  // A static local is initialised once, and threads that come meanwhile wait for it. A setting
  // changed later is therefore not noticed until the process starts anew.
  static const std::optional<std::string> why =
      []() -> std::optional<std::string> {
    std::optional<std::string> unshare = FindProgram("unshare");
    if (!unshare || access(unshare->c_str(), X_OK) != 0) {
      return "unshare, of util-linux, is not on the PATH";
    }
    // The user and group keep their own numbers inside the namespace: for user 1000 the option is
    // "--map-user=1000".
    std::optional<std::string> said = UnshareRefusal(
        {*unshare, "--user", "--map-user=" + std::to_string(geteuid()),
         "--map-group=" + std::to_string(getegid()), "--"});
    if (!said) return std::nullopt;
    return Explained(*said);
  }();
  return why;
}

}  // namespace kst::chromium
