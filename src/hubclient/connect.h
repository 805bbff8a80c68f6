// Finding the hub, and starting it when nobody listens.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "hubclient/client.h"
#include "hubclient/stream.h"
#include "paths/paths.h"

namespace kst::hubclient {

// How long Connect waits for a hub it started, and how often it redials.
inline constexpr std::chrono::milliseconds kSpawnWait{4000};
inline constexpr std::chrono::milliseconds kRedialEvery{100};

// hub.log opened to append to (made 0644 when missing), never through a
// link; -1 when it cannot be. The caller closes it.
int OpenHubLog();

// Starts `program hub` (this executable by default) in a session of its
// own, standard input empty, standard output and error appended to
// hub.log, with this process's environment and working directory; does
// not wait for it. Makes the home directory first. Reports nothing: when
// hub.log cannot be opened or the program cannot start, nothing happens.
// The child is reaped by a background thread when it ends while this
// process still runs.
void SpawnHub(const std::string& program = paths::Self());

// Dials the hub socket at `path` as Dial does, then holds what answers
// there to being this user's own: a listener of any other uid (root's
// too), as this process's user namespace shows it, is left before a byte
// is sent to it, with "the kestrine hub socket <path> is served by process
// <pid> of <name> (uid <n>), not by you (uid <me>): refusing to use it.
// Remove it (rm <path>) and run the command again" (the user's name as
// the account database gives it, the process where the kernel tells it),
// which carries
// paths::HomeRefused, so that a process that keeps quiet about other
// failures still says why it does nothing. Dial's failures are returned
// as they are. Every client of the hub dials through here.
Result<std::unique_ptr<UnixStream>> DialHub(const std::string& path);

// DialHub's rule: a process of effective uid `me` talks to the listener at
// `path`, of `peer` (PeerCredOf's answer), only when it runs as `me`;
// otherwise DialHub's refusal. A listener whose credentials cannot be read
// is refused like another user's, and so is root's (root's hub never runs
// in a user's home, which the home check holds).
Status HubListenerIsOurs(const std::string& path, const Result<PeerCred>& peer,
                         uid_t me);

// A stream to the hub socket. When nobody listens there and `spawn` is
// true, starts the hub (SpawnHub with `program`, this executable when
// empty: found only then, which reads the file system) and redials every
// 100 ms for up to 4 s. Refuses a home that paths::SecureHome refuses,
// before dialling, and a hub of another user (DialHub), without starting
// one. Fails with the dial's error when `spawn` is false, with
// the sandbox message when the socket refuses this process (EPERM or
// EACCES; no hub is started then), with kSandboxedStart when nobody
// listens and this process runs in a sandbox (InSandbox: none is started
// there), or with "could not start the kestrine hub (see
// ~/.kestrine/hub.log)". A hub that listens but accepts nothing
// gives kNotAnswering after kDialWait, and no other hub is started. Blocks
// up to kDialWait, and kSpawnWait after a spawn.
Result<std::unique_ptr<Stream>> Connect(bool spawn,
                                        const std::string& program = {});

// Connect, then Client::New with the default ServedCheck, so that no
// request waits for ever on a hub that does not serve the connection.
Result<std::unique_ptr<Client>> Open(bool spawn,
                                     const std::string& program = {});

}  // namespace kst::hubclient
