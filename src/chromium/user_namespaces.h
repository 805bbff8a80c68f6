// Why a process may make no user namespace, in words that name the cause
// a user can act on. The kernel answers a refused unshare with two bare
// error numbers (EPERM, ENOSPC) for half a dozen reasons: a chroot (where
// it refuses one even to root), a container whose rules forbid them, a
// limit of 0, a switch that keeps them from unprivileged users, or
// AppArmor's restriction of them. The browser needs one for its network
// of its own, and Chromium's sandbox needs one where it has no setuid
// helper (as on Debian).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kst::chromium {

// What bears on user namespaces here, as read from the system.
struct NamespaceSetting {
  bool root = false;
  // This process's root is not its init's (stat of "/" and of
  // /proc/1/root differ, or, where /proc/1/root may not be read, its mount
  // table has no mount at "/"); nothing when it cannot be told.
  std::optional<bool> chroot;
  // The sysctls, as their files read (trimmed); nothing where a file is
  // missing (the kernel has no such switch).
  std::optional<std::string> max_user_namespaces;        // user.
  std::optional<std::string> unprivileged_userns_clone;  // kernel.
  std::optional<std::string> apparmor_restrict;  // kernel.apparmor_restrict_
                                                 // unprivileged_userns
  // The container this runs in ("docker", "podman", what
  // /run/systemd/container or $container names); empty when none is seen.
  std::string container;
};

// Reads the setting of this process.
NamespaceSetting ReadNamespaceSetting();

// Why no user namespace could be made, given what the attempt said (`said`,
// unshare's words, which name the kernel's error): a phrase such as "this
// process runs in a chroot, where the kernel gives no user namespace, even
// to root". Nothing when the setting explains nothing; the caller then
// shows `said` alone.
std::optional<std::string> NoNamespaceCause(const NamespaceSetting& setting,
                                            const std::string& said);

// `said` with its cause before it when the setting of this process names
// one: "<cause> (<said>)".
std::string Explained(const std::string& said);

// Runs `unshare` (a full command line, ending in "--") with `true` after
// it: nothing when it worked, else what went wrong, in unshare's own last
// words where it said any. Blocks for as long as unshare takes (at most
// 10 s).
std::optional<std::string> UnshareRefusal(std::vector<std::string> unshare);

// Whether this process can make a user namespace; when it cannot, why
// (Explained, or that unshare is not to be had). Tries once per process
// and remembers.
std::optional<std::string> NoUserNamespace();

}  // namespace kst::chromium
