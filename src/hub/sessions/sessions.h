// The agent session registry: finding or making the session of an agent
// process, labels and colours, the list every client sees, and the
// periodic upkeep.
//
// Everything here runs inside hub tasks with the hub lock held.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/hub.h"
#include "hub/sessions/session.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// The session colours, in the order new sessions take them.
inline constexpr std::array<std::string_view, 9> kSessionColors = {
    "purple", "blue",   "green", "orange", "pink",
    "cyan",   "yellow", "red",   "grey"};

// How long a remote session whose link is down stays listed.
inline constexpr double kOfflineKeepMs = 120000;

// The process id a dynamic value names (a number or a numeric text,
// converted as JavaScript's Number does): a whole number above 0 that fits
// 64 bits, else 0.
int64_t PidOf(const js::Value& v);

// The last component of `path` once trailing "/" are removed; empty when
// nothing is left.
std::string PathBase(std::string_view path);

// The session of the live agent process whose id `pid` gives, made and
// registered (and broadcast) when it is new; an existing one only has its
// lastSeen touched. Null when the value names no process or the process
// has ended. A new process is read once, however many requests name it
// meanwhile: ps, git and, but for the user's own processes on Linux, lsof
// (each at most 2 s) run with the hub lock given up, for at most four new
// processes at a time, and the requests wait for it holding no thread.
// Read hub state afresh after it.
task::Co<SessionRef> EnsureSession(Hub& hub, js::Value pid)
    REQUIRES(hub.mu(), hub_state);

// Completes a new session (colour, project, first lastSeen, its label made
// unique from `label`), registers it, logs "session +" and broadcasts the
// list. Returns `s`.
SessionRef AddSession(Hub& hub, SessionRef s, const std::string& label)
    REQUIRES(hub.mu(), hub_state);

// `label`, or "<label> #2", "#3", ... : the first that no session other
// than `except` (may be null) carries.
std::string UniqueLabel(Hub& hub, const std::string& label,
                        const Session* except) REQUIRES(hub.mu(), hub_state);

// Records the agent's last prompt: `text` (empty when not truthy) with
// every run of white space made one space, cut to 160 UTF-16 units, with
// the time; then broadcasts the list, even when the text is empty.
void NotePrompt(Hub& hub, Session& s, const js::Value& text)
    REQUIRES(hub.mu(), hub_state);

// The public views of all sessions, in registration order.
js::Array SessionList(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Drops local sessions whose process has ended and remote ones whose link
// has been down for kOfflineKeepMs; broadcasts once when any went. Run
// every 3 s.
void ReapSessions(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Reads the git branch of every local session afresh and broadcasts once
// when any changed. Gives the hub lock up around each git run. Run every
// 30 s.
void RefreshBranches(Hub& hub) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
