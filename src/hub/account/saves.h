// The saved shares list: the user's share links for the extension and the
// menu-bar app's drawer, newest first. It lives in the hub's memory,
// loaded once from saves.json, tidied on every read, written back at most
// a second after a change and announced 250 ms after one. Records are the
// pages' own objects: the hub reads a few keys and keeps every other one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// <hub home>/saves.json
std::string SavesPath(const Hub& hub);

// An expiry as milliseconds since the Unix epoch: a number other than 0 as
// it is; RFC 3339 text as its time in whole milliseconds (the digits below
// a millisecond cut off); anything else (0, null, "never", ...) null.
js::Value ExpiryMs(const js::Value& v);

// A new list without the records a read drops, as of `now` (ms): records
// without a non-empty string id and expired ones; an upload "active" for
// more than 10 minutes reads as failed ("interrupted"). At most 200, and
// kSavesBytes in memory (base/limits.h), taken in list order: a record
// with no room left is left out and the walk goes on, counted in
// `left_out` when given. Records are copied before any change.
js::Array TidySaves(const js::Array& list, double now,
                    size_t* left_out = nullptr);

// Loads saves.json into memory (a file that is no list reads as an empty
// one); no upload outlives the hub that ran it, so every record still
// "active" reads as interrupted.
js::Array ReadSaves(Hub& hub) REQUIRES(hub.mu(), hub_state);

// The tidied list; the first call loads the file.
js::Array CurrentSaves(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Makes `list` (tidied, records left out for room said in the log) the
// current one, arms the file write (1 s after
// the first change, joined by later ones; a retry waiting after a failed
// write is brought forward to that) and the notice (250 ms): `id` names
// the one record that changed ("" for the whole list), `from` the
// connection that made the change (null: none).
void WriteSaves(Hub& hub, js::Array list, const std::string& id,
                const ConnRef& from) REQUIRES(hub.mu(), hub_state);

// Writes the list to saves.json now, cancelling the armed write; the
// write's error. A failed write leaves the list pending: it is tried again
// 5 s later, at the next change and at exit, and the log says so once per
// run of failures ("saves not written", then "saves written again").
Status FlushSavesFile(Hub& hub) REQUIRES(hub.mu(), hub_state);

// The list as connection `c` is to see it: a browser gets every share after
// the first 12 without its thumbnail (`thumb`); others get it as it is.
// Hub lock (it reads the connection's role).
js::Array SavesFor(const Conn& c, const js::Array& saves) REQUIRES(hub_state);

// Inserts `record` at the front, or merges it into the record of the same
// id (its keys set in its order on a copy of the old one, which keeps its
// place), then WriteSaves for that id; true. A delete token goes only to
// the link it was issued for: a merge that changes the record's viewUrl or
// apiUrl drops the old deleteToken unless `record` brings one. When the
// list would have no room for the record so placed (kSavesBytes), nothing
// changes: false.
bool UpsertSave(Hub& hub, const js::Object& record, const ConnRef& from)
    REQUIRES(hub.mu(), hub_state);

// Adds `record`, a link that a linked machine made, at the front when that
// erases and rewrites none of the list: its id is not taken, and the list
// has room (at most 200 records and kSavesBytes: more would push the
// oldest out).
// Then WriteSaves for that id, with no connection noted. Empty when added,
// else why not ("its id is taken", "the list is full").
std::string AddLinkedSave(Hub& hub, const js::Object& record)
    REQUIRES(hub.mu(), hub_state);

// The items of an array as text (JavaScript String); none for anything
// else.
std::vector<std::string> IdList(const js::Value& v);

// Stable sort by the numeric `createdAt` (0 when absent or falsy),
// largest first.
void SortByNewest(js::Array& list);

// The save record the hub keeps for a link published elsewhere (by
// `kst share`, here or on a linked machine), built from the incoming
// `save`: id (or "cli_" and the time in base 36), via "cli", status
// "done", progress 100, stage "", title (200 units), name (120 units),
// url, host (of url, else of viewUrl), selector (the last step after ">",
// trimmed, cut to 48 units with "…"), viewUrl, apiUrl, createdAt (now),
// expiresAt (ExpiryMs), and deleteToken only when it has the share
// server's form. Values of other types become text, never a failure.
js::Object CliSave(const js::Object& save);

}  // namespace kst::hub
