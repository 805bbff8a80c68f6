// The pick record and the hub state of picks: the store, its side tables,
// the change notice and the session of the last pick (hub lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/conn.h"
#include "hub/hub_lock.h"
#include "js/value.h"
#include "task/future.h"
#include "task/runtime.h"

namespace kst::hub {

// The store never holds more picks than this; the oldest go first.
inline constexpr int kMaxPicks = 200;

// One picked element: in a web page, in a desktop app, or made in this
// machine's browser for a linked machine's session. Hub state.
struct Pick {
  // "kst_" and the pick's number in this hub run.
  std::string id GUARDED_BY(hub_state);
  // That number: the store keeps picks in its order.
  int64_t number GUARDED_BY(hub_state) = 0;
  // The agent session it is for, "clipboard", or empty for nowhere.
  std::string session GUARDED_BY(hub_state);
  // The browser tab, as the message gave it; undefined when none.
  js::Value tab_id GUARDED_BY(hub_state);
  // Milliseconds since the Unix epoch.
  double created_at GUARDED_BY(hub_state) = 0;
  // What the picker reported, the hub's own shallow copy without
  // `content`; never a null reference.
  js::Object data GUARDED_BY(hub_state);
  // The component data the extension found, as it came.
  js::Value react GUARDED_BY(hub_state);
  // The screenshot file this pick wrote; empty when it has none.
  std::string shot GUARDED_BY(hub_state);
  // The pick's visible text is held in PickState::content.
  bool readable GUARDED_BY(hub_state) = false;
  // Made during a voice narration; cleared when the narration is delivered.
  bool narrate GUARDED_BY(hub_state) = false;
  // A narrated pick's moment within the narration; 0 otherwise.
  double at GUARDED_BY(hub_state) = 0;
  // Its HTML snapshot: undefined, "pending", true (saved) or false.
  js::Value snapshot GUARDED_BY(hub_state);
  // The desktop integration's reading, as an object; undefined when none.
  js::Value integration GUARDED_BY(hub_state);
  // The hosted share link {view, shot, expiresAt}; a null reference when
  // none.
  js::Object hosted GUARDED_BY(hub_state);
  // The finished narration it belongs to; empty otherwise.
  std::string narration GUARDED_BY(hub_state);
  // For a pick copied to the clipboard on arrival: the settled copy
  // result, until op pick has put it in its reply.
  std::optional<task::Future> copied GUARDED_BY(hub_state);
  // In the store; false once it has been dropped with its files.
  bool held GUARDED_BY(hub_state) = true;
  // What the store keeps of it in memory besides its visible text (data,
  // component data, what a linked machine read), as js::Footprint counts
  // it; at most kPickBytes together with its snapshot's metadata.
  size_t bytes GUARDED_BY(hub_state) = 0;
  // Its visible text was let go to keep the picks' texts within
  // kPickTextBytes: it is no longer readable.
  bool text_let_go GUARDED_BY(hub_state) = false;
  // Counts the changes of what its public object (PickObj) shows since it
  // was made: whoever changes one of those fields, or an object inside
  // one in place, adds one. The copy of its agent text on disk is written
  // again when this moves, and never serialised again to find out.
  uint64_t revision GUARDED_BY(hub_state) = 0;
};

using PickRef = std::shared_ptr<Pick>;

// A pick's saved HTML snapshot.
struct Snap {
  std::string file;  // the HTML file
  js::Value meta;    // the browser's metadata of the snapshot
};

// A held pick's shots/<id>.md, the file its clipboard links point at.
struct MarkdownWrite {
  // The pick's revision the newest write holds.
  uint64_t revision = 0;
  // The newest write, settled once the file is on disk or with why not.
  task::Future write;
  // A write of this pick's text has landed: the file is there, holding
  // an older revision while a newer write is on its way.
  bool landed = false;
};

// Hub state of picks (hub lock).
struct PickState {
  // Every live pick, oldest first; at most kMaxPicks after each store.
  std::vector<PickRef> store;
  // The number of the last pick made in this hub run.
  int64_t seq = 0;
  // Pick id to its full visible text, taken out of its data, and the
  // bytes of all of them together (at most kPickTextBytes).
  std::map<std::string, std::string, std::less<>> content;
  size_t content_bytes = 0;
  // Pick id to its saved snapshot.
  std::map<std::string, Snap, std::less<>> snaps;
  // Pick id to the connection it arrived on.
  std::map<std::string, ConnRef, std::less<>> conns;
  // Pick id to the automatic snapshot in progress.
  std::map<std::string, task::Future, std::less<>> pending_snapshots;
  // Pick id to the enrichment or exact-source lookup in progress.
  std::map<std::string, task::Future, std::less<>> pending_enrichment;
  // Pick id to its thumbnail, made on demand and kept.
  std::map<std::string, task::Future, std::less<>> thumbs;
  // Pick id to the writes of its shots/<id>.md, for the held picks that
  // have one written or on its way.
  std::map<std::string, MarkdownWrite, std::less<>> md;

  // The change notice: the armed timer of the `picks` push, if any, and
  // whether a pick was stored since the last push.
  std::optional<task::Timer> picks_timer;
  bool picks_added = false;

  // The session named by the last pick that was neither narrated nor sent
  // to the clipboard for want of sessions; narrations fall back to it.
  std::string last_pick_session;

  // Why the publisher last refused a hosted link's claim, said once in the
  // log until it takes one again; empty while it takes them.
  std::string hosting_refused;
};

}  // namespace kst::hub
