/*
 * Runs NoNamespaceCause over a table of settings and error texts and compares whole sentences.
 * Cases start from one plain setting that explains no refusal by itself and change only the fields
 * they are about. Nothing is read from the system and no unshare is run, so the outcome does not
 * depend on the machine.
 */
#include "chromium/user_namespaces.h"

#include <gtest/gtest.h>

namespace kst::chromium {
namespace {

// These two carry the phrases NoNamespaceCause searches for, one for each of its two branches.
const std::string kEperm = "unshare: unshare failed: Operation not permitted";
const std::string kEnospc = "unshare: unshare failed: No space left on device";

// Each way a system refuses a user namespace is named as such, and the
// one that holds is named even where several settings would refuse: the
// kernel's own rules (the chroot, the limit) before the switches, which
// never stop root.
TEST(NoNamespaceCauseTest, NamesTheCauseThatHolds) {
  // An ordinary user with a limit above 0, neither switch present and no container: with kEperm
  // this yields no cause.
  const NamespaceSetting plain{.root = false,
                               .chroot = false,
                               .max_user_namespaces = "15000",
                               .unprivileged_userns_clone = std::nullopt,
                               .apparmor_restrict = std::nullopt,
                               .container = ""};
  // Works on a fresh copy each time, so a change made for one case cannot reach the next.
  auto with = [&](auto change) {
    NamespaceSetting s = plain;
    change(s);
    return s;
  };
  // Sentences wanted by more than one case are written out once here; a change of wording in
  // NoNamespaceCause must be made here too.
  const std::string chroot =
      "this process runs in a chroot, where the kernel gives no user "
      "namespace, even to root";
  const std::string clone_off =
      "unprivileged user namespaces are turned off here (sysctl "
      "kernel.unprivileged_userns_clone is 0)";
  const std::string apparmor =
      "AppArmor restricts unprivileged user namespaces here (sysctl "
      "kernel.apparmor_restrict_unprivileged_userns is 1)";
  struct Case {
    std::string what;
    NamespaceSetting setting;
    std::string said;
    // Nothing when no cause should be named, as in the last case, where a chroot is set but the
    // error is neither of the two known ones.
    std::optional<std::string> want;
  } cases[] = {
      {"a chroot", with([](auto& s) { s.chroot = true; }), kEperm, chroot},
      {"root's chroot", with([](auto& s) {
         // The chroot check does not ask for root, so the answer is the same as for an ordinary
         // user.
         s.root = true;
         s.chroot = true;
       }),
       kEperm, chroot},
      {"a chroot with the switch off too", with([](auto& s) {
         // Both checks would match; this fails if the switch is ever tested before the chroot.
         s.chroot = true;
         s.unprivileged_userns_clone = "0";
       }),
       kEperm, chroot},
      {"a limit of 0", with([](auto& s) { s.max_user_namespaces = "0"; }),
       kEnospc,
       "user namespaces are turned off here (sysctl user.max_user_namespaces "
       "is 0)"},
      {"a limit reached", plain, kEnospc,
       "the user namespaces this process may make have run out (sysctl "
       "user.max_user_namespaces is 15000; a user namespace it runs in may "
       "set a lower limit)"},
      {"the switch off",
       with([](auto& s) { s.unprivileged_userns_clone = "0"; }), kEperm,
       clone_off},
      {"the switch on",
       with([](auto& s) { s.unprivileged_userns_clone = "1"; }), kEperm,
       std::nullopt},
      {"AppArmor", with([](auto& s) { s.apparmor_restrict = "1"; }), kEperm,
       apparmor},
      {"AppArmor not restricting",
       with([](auto& s) { s.apparmor_restrict = "0"; }), kEperm, std::nullopt},
      {"AppArmor restricting, and a container", with([](auto& s) {
         // Holds the container to its place as the last resort, after AppArmor.
         s.apparmor_restrict = "1";
         s.container = "docker";
       }),
       kEperm, apparmor},
      {"root is not held by the switches", with([](auto& s) {
         // Both switches are skipped for root and no container is set, so nothing is left to name.
         s.root = true;
         s.unprivileged_userns_clone = "0";
         s.apparmor_restrict = "1";
       }),
       kEperm, std::nullopt},
      {"a container", with([](auto& s) { s.container = "podman"; }), kEperm,
       "this process runs in a container (podman) that allows no user "
       "namespaces"},
      {"root in a container", with([](auto& s) {
         // Root does not get past the container check, unlike the switches.
         s.root = true;
         s.container = "docker";
       }),
       kEperm,
       "this process runs in a container (docker) that allows no user "
       "namespaces"},
      {"nothing known", plain, kEperm, std::nullopt},
      {"a chroot that cannot be told",
       with([](auto& s) { s.chroot = std::nullopt; }), kEperm, std::nullopt},
      {"another error", with([](auto& s) { s.chroot = true; }),
       "unshare: cannot open /proc/self/uid_map: No such file or directory",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT_EQ, so a failure needs the case's name to be told apart.
    // EXPECT_EQ does not stop the loop, and the later cases still run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NoNamespaceCause(c.setting, c.said), c.want);
  }
}

}  // namespace
}  // namespace kst::chromium
