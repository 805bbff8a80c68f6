// The files the hub replaces whole as its state changes: settings.json,
// saves.json, machines.json, and the files beside picks (screenshots,
// snapshots, Markdown texts). The content is made under the hub lock,
// where the change is made; the bytes are written once the lock is given
// up, one file at a time, in the order the writes were asked for, by one
// writer: a worker task, or the task that asks when nothing else is being
// written. So a disk that stalls (a hung network home, a frozen snapshot,
// a disk busy for seconds) holds up the changes that wait for their
// writes, and no other client, and what waits for it holds no thread. A
// change is acknowledged once its write has settled (WriteFile, or the
// future of WriteFileLater).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "hub/hub.h"
#include "task/co.h"
#include "task/future.h"

namespace kst::hub {

// Asks for `path` to be replaced whole by `content` as `how` says (through
// HubOptions::write_file when set), or removed when there is no content,
// once the hub lock is given up; `folders` are made first (mode 0700, and
// set so when they are there), in order. Writes are made one at a time in the
// order they were asked for; a wish for a path whose earlier wish still
// waits takes that one's place, so the path ends up as the last wish says
// and both are settled together. Returns at once a future settled with
// undefined once the file is written (removed: whether or not it was
// there), or with the write's error. When kWritesWaitingBytes wait
// already, nothing is queued and the future is settled at once with an
// error saying that the disk is not keeping up.
task::Future WriteFileLater(Hub& hub, std::string path,
                            std::optional<std::string> content,
                            const AtomicWrite& how = {},
                            std::vector<std::string> folders = {})
    REQUIRES(hub.mu(), hub_state);

// WriteFileLater, and returns once the file is written (or with why not),
// holding no thread while it waits behind other writes. When no other
// write is under way or waiting, this task writes the file itself with
// the hub lock given up, as the worker would.
task::Co<Status> WriteFile(Hub& hub, std::string path,
                           std::optional<std::string> content,
                           AtomicWrite how = {},
                           std::vector<std::string> folders = {})
    REQUIRES(hub.mu(), hub_state);

// What a read of `path` must see while a write of it waits or is under
// way: the newest such content (none: the file is being removed). Nothing
// when no write of `path` is pending, or when the last one failed.
std::optional<std::optional<std::string>> PendingWrite(Hub& hub,
                                                       std::string_view path)
    REQUIRES(hub.mu(), hub_state);

// Writes everything that waits now, on this thread and with the lock held,
// once the write under way (if any) has ended, and settles each wish; a
// write taken by its writer and not yet begun is made here (its writer
// settles it, should the process go on). For the hub's exit, which must
// leave nothing asked unwritten: on a disk that stalls it waits as long
// as the disk does.
void FlushFileWrites(Hub& hub) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
