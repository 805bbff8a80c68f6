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
#include "js/value.h"
#include "task/future.h"

namespace kst::hub {

class Hub;

// The text of one copy, built afresh from its picks each time it is asked
// for (a pick's hosted link may have gone meanwhile, its file come). Called
// with the hub lock held; it costs little (see LinksOf).
using CopyText =
    std::function<std::string(Hub&, const std::vector<PickRef>& picks)>;

// One copy: its picks and the text that builds its lines from them.
struct ClipCopy {
  // The picks it copied. One that has left the store stands here as a
  // stand-in holding only its id, number and hosted link (LetGoOfCopied):
  // the stack never keeps a pick's data past the store's bounds.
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

// A copy's turn in the order of copies, for as long as the copy is being
// made: its future is settled when the turn ends, however the copy ends
// (its coroutine's frame destroyed where it waited included).
class CopyTurn {
 public:
  CopyTurn() = default;
  ~CopyTurn() { done_.Settle(js::Value()); }
  CopyTurn(const CopyTurn&) = delete;
  CopyTurn& operator=(const CopyTurn&) = delete;

  const task::Future& done() const { return done_; }

 private:
  task::Future done_;
};

struct ClipState {
  // The turn of the copy begun last (CopyTurn), settled once it is on the
  // stack or has given up: each copy waits for the one begun before it,
  // so that copies whose files take their time still pile up in the order
  // they came.
  std::optional<task::Future> copying;
  // The current stack; none at start and after the user pastes.
  std::optional<ClipStack> stack;
  // The clipboard itself, chosen at first use (UseClipboard).
  std::unique_ptr<clipboard::Clipboard> board;
};

}  // namespace kst::hub
