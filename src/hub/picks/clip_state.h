// Hub state of the clipboard stack: copies that pile up while the
// clipboard still holds the hub's text (hub lock).
#pragma once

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

// The copies made since the stack began.
struct ClipStack {
  // Every pick copied, in copy order; kept even when they leave the store.
  std::vector<PickRef> picks;
  // One text per copy, in copy order.
  std::vector<CopyText> texts;
  // What the hub last put on the clipboard from this stack.
  std::string last;
};

struct ClipState {
  // The current stack; none at start and after the user pastes.
  std::optional<ClipStack> stack;
  // The clipboard itself, chosen at first use (UseClipboard).
  std::unique_ptr<clipboard::Clipboard> board;
};

}  // namespace kst::hub
