// Whether a hub may be started from where this process runs.
#pragma once

#include <string_view>

namespace kst::hubclient {

// What Connect says instead of starting a hub from a sandbox (InSandbox).
inline constexpr std::string_view kSandboxedStart =
    "no kestrine hub is running, and kst starts none from inside this "
    "sandbox (a user namespace of its own), where the hub would not see the "
    "agents outside it. Run the command outside the sandbox (ask for "
    "escalated permissions).";

// Whether this process runs in a sandbox that no hub is started from: a
// user namespace that maps this user alone (paths::MapsOneId), as one an
// unprivileged process makes around a command does (bubblewrap, unshare
// --user). A hub started there would outlive the command and stay in the
// sandbox, kept by the namespace's first process where it has a pid
// namespace of its own: it could not read the working folders of the
// agents outside (nor, with such a pid namespace, see them at all), and
// every other user, root too, would show to it as nobody. A namespace
// that maps a range of ids (a container, a test rig made with subordinate
// ids) is where its user runs everything, and is not one. Reads
// /proc/self/uid_map; false where it cannot be read, and off Linux.
bool InSandbox();

}  // namespace kst::hubclient
