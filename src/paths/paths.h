// Where the system keeps its files, where the running kst lives, and where
// its package root is (the installed distribution that carries the browser
// extension).
//
// The home-directory paths are worked out from the environment on every
// call: KESTRINE_HOME when set and not empty, else ~/.kestrine. A process
// that leaves its environment alone therefore sees fixed values, and a test
// that points KESTRINE_HOME elsewhere sees the change at once. Paths are
// joined and cleaned (no doubled separators, no "." parts); KESTRINE_HOME
// itself is taken unchanged.
//
// Reading the environment is not synchronised with setenv: only start-up
// code and tests change it.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::paths {

// The home directory of the system's files.
std::string Home();
// Home/kst: the shim script through which agents' hooks and plugins run
// the command line.
std::string Shim();
// Home/hub.sock
std::string Socket();
// Home/shots
std::string Shots();
// Home/snapshots
std::string Snapshots();
// Home/hub.log
std::string HubLog();
// Home/account-key: the signed-in account key.
std::string KeyFile();

// The environment's HOME when not empty, else the system's home directory
// of this user, else the empty text.
std::string UserHome();

// Creates `dir` and each missing ancestor, shortest first, mode 0700
// (less the file-creation mask); existing ones are left as they are.
// Fails with "mkdir <path>: <reason>", also when `dir` ends up being no
// directory.
Status MakeDirs(const std::string& dir);

// The detail of an error by which SecureHome (and so MakeHome and the hub
// client's Connect) refuses a home, so that a process that keeps quiet
// about other failures can still say why it does nothing.
struct HomeRefused : ErrorDetail {};

// Whether the home folder `home` may hold this user's files. Every folder
// on its way (each ancestor up to /, through symbolic links as the system
// follows them), whether the home is made yet or not, must belong to root
// or to this user (or, in a user namespace, to an owner it does not map,
// which the kernel shows as its overflow uid) and be writable by nobody
// else unless it is sticky, as /tmp is; a link on the way must belong to
// root or this user too. Who may write is read from the mode bits and,
// where a folder has one, its POSIX access list (folder_acl.h): each user
// it lets write other than root and this user, and each group. A group of
// this user's own that has no other member (a user-private group: its gid
// is the user's primary one, no entry of the group database with its gid
// lists anybody else, and no other account has it as its primary group)
// counts as nobody else; a group whose members the account database
// cannot tell (accounts.h) does not. A home not made yet passes then
// (whoever needs it makes it); one that is there must be a directory of
// this user (the effective uid) that nobody else may write to. An
// existing one of this user that others may enter is made 0700 first, as
// a new one is (unless it is shared, sticky as /tmp is). Like ssh with a
// configuration others may write, the rest is refused, naming who could
// replace the home: "the kestrine home <path> belongs to <name> (uid
// <n>), not to you", "the kestrine home <path> lies inside <folder>,
// which belongs to <name> (uid <n>)", "the kestrine home <path> is
// reached through the link <link>, which belongs to <name> (uid <n>)",
// "<who> may write to <folder> (mode <octal>) and so replace the kestrine
// home <path> inside it", "<who> may write to the kestrine home <path>
// (mode <octal>)", each followed by ": refusing to use it; " and what to
// do: "run <commands>, or " (the folder is the user's) or "ask root to run
// <commands>, or " (it is root's), then "use another home outside
// <folder>: KESTRINE_HOME=<a folder only you may write> in your login
// profile, where your agents see it too, and kst install with it for the
// browser", <folder> being the one named before (the home, the folder it
// lies inside, the link), the commands being chmod g-w, o-w or go-w and
// setfacl -x of the entries that let others write.
// <who> is "every user", "its group <name> (gid <n>), which has members
// besides you (<names>),", "..., which you share with <names>,", "...,
// which is not your primary group,", "..., which is not your own
// group,", "..., whose members the account database cannot tell
// (<why>),", "the user <name> (uid <n>), through its access control
// list," or "the group <name> (gid <n>), <as for its group> through its
// access control list,", several joined by "and". Refusals carry
// HomeRefused. Something at the path that is no directory is left for
// whoever makes the home to report.
Status SecureHome(std::string_view home);

// Whether the user namespace whose uid_map (as /proc/self/uid_map shows
// it: lines of "inside outside count") is `uid_map` maps `uid`, that is,
// some line has inside <= uid < inside + count. Lines that do not read so
// map nothing.
bool UidMapped(std::string_view uid_map, uint32_t uid);

// Whether the user namespace whose uid_map is `uid_map` (as for UidMapped)
// maps exactly one id, as one that an unprivileged process makes for
// itself alone does (bubblewrap, unshare --user --map-current-user or
// --map-root-user); a container's, or one made with subordinate ids,
// maps a range besides.
bool MapsOneId(std::string_view uid_map);

// Whether the owner `uid` stands for the owners a user namespace does not
// map, counted as root's on the home's way: `uid` is the kernel's overflow
// uid (`overflowuid` as /proc/sys/kernel/overflowuid shows it, a decimal
// number; anything else stands for nobody) and the namespace's uid_map
// (`uid_map`, as for UidMapped) does not map it. Outside any user
// namespace ("0 0 4294967295") it maps every uid: the overflow uid is an
// ordinary user's there, nobody's where it has a name.
bool IsUnmappedOverflow(std::string_view overflowuid, std::string_view uid_map,
                        uint32_t uid);

// Holds Home to SecureHome, creates it with any missing parents, mode
// 0700 (less the file-creation mask), then holds it to SecureHome again.
// Fails with SecureHome's refusal (nothing is made then), or with "mkdir
// <path>: <reason>" when Home cannot be made.
Status MakeHome();
// The same for the home folder `home` (a hub's, which it was given).
Status MakeHome(std::string_view home);

// Creates Home (as MakeHome does) and Shots with any missing parents, mode
// 0700 (less the file-creation mask); nothing in a home MakeHome refuses.
// Failures are ignored (whoever then fails to write there reports it).
void EnsureHome();
// The same for the home folder `home` (a hub's, which it was given).
void EnsureHome(std::string_view home);

// `p` with the user's home directory written as "~": "~" for the home
// itself, "~/rest" for a path under it, anything else unchanged.
std::string Tilde(std::string_view p);

// A pattern that matches a command line running the shim, by this
// machine's full path or as any path ending in .kestrine/kst, followed by
// `suffix` (RE2 syntax, appended unchanged). A suffix that does not compile
// stops the process: callers pass fixed patterns.
std::unique_ptr<RE2> RunsKst(std::string_view suffix);

// The absolute, symlink-resolved path of the running executable; empty
// when the system cannot tell. Worked out once per process (thread-safe).
const std::string& Self();
// The package root: KESTRINE_ROOT when not empty (taken without any test),
// else FindPackageRoot(Self()); empty when there is none. Worked out once
// per process, together with Self().
const std::string& Root();
// Root()/extension; the relative path "extension" when there is no root.
std::string ExtensionDir();

// Walks up from the directory holding `self` and returns the first
// directory that IsPackageRoot, never examining the file-system root;
// empty when there is none.
std::string FindPackageRoot(std::string_view self);
// Whether dir/package.json can be read and names the package
// "@qorbit/cli" (in double quotes, a plain text search), and something
// exists at dir/extension/manifest.json.
bool IsPackageRoot(const std::string& dir);

// Registers the module paths.js: HOME, KST_SHIM and SOCKET as they are
// now. Start-up only.
void RegisterModule();

// Path text helpers, lexical only (no file-system access).
// `p` cleaned: repeated separators, "." parts and ".." after a name
// removed; "." for an empty result.
std::string Clean(std::string_view p);
// The non-empty parts joined with "/" and cleaned; empty when every part
// is empty.
std::string Join(std::initializer_list<std::string_view> parts);
// Everything but the last element, cleaned; "." when there is no slash.
std::string Dir(std::string_view p);
// Everything after the last slash, not cleaned: `p` whole when there is no
// slash, empty when `p` ends with one.
std::string LastElement(std::string_view p);

}  // namespace kst::paths
