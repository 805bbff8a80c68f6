// Hub state of the clipboard stack: copies that pile up while the
// clipboard still holds the hub's text (hub lock).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "hub/picks/picks_state.h"

namespace kst::hub {

class Hub;

// The text of one copy, built afresh each time it is asked for (a pick's
// hosted link may have gone meanwhile). Called with the hub lock held.
using CopyText = std::function<std::string(Hub&)>;

// One copy: its picks and the text that builds its lines from them.
struct ClipCopy {
  // The picks it copied, while the store holds them all. Once one of them
  // leaves the store, the copy's text is built one last time and kept as
  // it is, and the picks are let go: the stack never keeps a pick alive
  // past the store's bounds.
  std::vector<PickRef> picks;
  CopyText text;
};

// The copies made since the stack began, oldest first: at most
// kClipCopies, their text together at most kClipTextBytes (base/limits.h)
// once the newest is added.
struct ClipStack {
  std::deque<ClipCopy> copies;
  // What the hub last put on the clipboard from this stack.
  std::string last;
  // The log has said that this stack's oldest copies were dropped.
  bool trimmed = false;
};

struct ClipState {
  // The current stack; none at start and after the user pastes.
  std::optional<ClipStack> stack;
  // The clipboard itself, chosen at first use (UseClipboard).
  std::unique_ptr<clipboard::Clipboard> board;
};

}  // namespace kst::hub
