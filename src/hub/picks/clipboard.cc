#include "hub/picks/clipboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

#include "base/limits.h"
#include "clipboard/system.h"
#include "format/batch.h"
#include "format/pieces.h"
#include "hub/file_writes.h"
#include "hub/picks/hosted.h"
#include "hub/picks/pick_files.h"
#include "hub/picks/picks.h"
#include "js/json.h"
#include "js/strings.h"

namespace kst::hub {
namespace {

clipboard::Clipboard& Board(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  if (!hub.clip.board) UseClipboard(hub, clipboard::System(hub.home()));
  return *hub.clip.board;
}

// The stack's text: every copy's text, built now, one after the other.
// Copies past kClipCopies, then the oldest copies while their text
// together passes kClipTextBytes, leave the stack first; the log says so
// once per stack.
std::string StackText(Hub& hub, ClipStack& stack)
    REQUIRES(hub.mu(), hub_state) {
  size_t drop =
      stack.copies.size() > kClipCopies ? stack.copies.size() - kClipCopies : 0;
  std::vector<std::string> texts;
  texts.reserve(stack.copies.size() - drop);
  size_t bytes = 0;
  for (size_t i = drop; i < stack.copies.size(); ++i) {
    texts.push_back(stack.copies[i].text(hub));
    bytes += texts.back().size() + 1;
  }
  size_t cut = 0;
  while (bytes > kClipTextBytes + 1 && texts.size() - cut > 1) {
    bytes -= texts[cut].size() + 1;
    ++cut;
  }
  drop += cut;
  if (drop > 0) {
    stack.copies.erase(stack.copies.begin(),
                       stack.copies.begin() + static_cast<ptrdiff_t>(drop));
    texts.erase(texts.begin(), texts.begin() + static_cast<ptrdiff_t>(cut));
    if (!stack.trimmed) {
      stack.trimmed = true;
      hub.Log("clipboard: the stack's oldest copies dropped: it keeps at most",
              kClipCopies, "copies and", BoundText(kClipTextBytes), "of text");
    }
  }
  return format::JoinLines(texts);
}

// Has `file` hold the agent text of `pick`, for a pick still held whose
// public object changed since its file was last written (or that has
// none yet); the write happens off the hub lock. A stack of many copies
// builds every copy's links again at each copy, so this must cost little
// when nothing changed. The object stands for the text, which also says
// how long ago the pick was made: that part is as of the writing.
void KeepMarkdown(Hub& hub, const Pick& pick, const std::string& file)
    REQUIRES(hub.mu(), hub_state) {
  if (!pick.held) return;
  const js::Value obj(PickObj(pick));
  const size_t digest = std::hash<std::string>{}(js::Stringify(obj));
  auto [last, fresh] = hub.picks.md.try_emplace(pick.id, digest);
  if (!fresh && last->second == digest) return;
  last->second = digest;
  (void)WriteFileLater(hub, file, format::Picks(js::Array{obj}, true) + "\n");
}

}  // namespace

js::Object CopyTo(Hub& hub, const std::vector<PickRef>& picks, CopyText t) {
  js::Object result = js::NewObject();
  for (const PickRef& p : picks) HostPick(hub, p);
  if (picks.size() == 1 && picks[0]->hosted) {
    result.Set("viewUrl", picks[0]->hosted.Get("view"));
  }
  std::optional<ClipStack>& stack = hub.clip.stack;
  if (stack && ReadClipboard(hub) != stack->last) stack.reset();
  if (!stack) stack.emplace();
  stack->copies.push_back(ClipCopy{picks, std::move(t)});
  stack->last = StackText(hub, *stack);
  ToClipboard(hub, stack->last);
  result.Set("copiedText", stack->last);
  if (stack->copies.size() > 1) {
    result.Set("label", fmt::format("Clipboard ({})", stack->copies.size()));
  }
  return result;
}

void RefreshClipboard(Hub& hub, const Pick& pick) {
  std::optional<ClipStack>& stack = hub.clip.stack;
  if (!stack) return;
  const bool holds = std::ranges::any_of(stack->copies, [&](const ClipCopy& c) {
    return std::ranges::any_of(
        c.picks, [&](const PickRef& p) { return p.get() == &pick; });
  });
  if (!holds || ReadClipboard(hub) != stack->last) return;
  stack->last = StackText(hub, *stack);
  ToClipboard(hub, stack->last);
}

void LetGoOfCopied(Hub& hub, const Pick& pick) {
  if (!hub.clip.stack) return;
  for (ClipCopy& copy : hub.clip.stack->copies) {
    const bool holds = std::ranges::any_of(
        copy.picks, [&](const PickRef& p) { return p.get() == &pick; });
    if (!holds) continue;
    std::string text = copy.text(hub);
    copy.text = [text = std::move(text)](Hub&) { return text; };
    copy.picks.clear();
  }
}

void UseClipboard(Hub& hub, std::unique_ptr<clipboard::Backend> backend) {
  hub.clip.board = std::make_unique<clipboard::Clipboard>(
      std::move(backend),
      // Runs on the writer thread, which may outlive the runtime of a hub
      // being torn down: it keeps its own copy of the log.
      [log = hub.logger()](std::string_view name, const Error& e) {
        if (name == "file") return;  // a stand-in file is best effort
        log.Log("clipboard:", std::string(name) + " failed", e);
      });
}

void ToClipboard(Hub& hub, std::string text) {
  Board(hub).Put(std::move(text));
}

std::string ReadClipboard(Hub& hub) { return Board(hub).Get(kPasteLimit); }

std::vector<std::string> LinksOf(Hub& hub, const std::vector<PickRef>& picks) {
  std::vector<std::string> links;
  bool hosted = !picks.empty();
  for (const PickRef& p : picks) {
    hosted = hosted && p->hosted && LinkLive(p->hosted);
  }
  for (const PickRef& p : picks) {
    if (hosted) {
      links.push_back(format::Label(p->id) + "(" +
                      js::Str(p->hosted.Get("view")) + ")");
      continue;
    }
    const std::string file = MarkdownFile(hub, *p);
    KeepMarkdown(hub, *p, file);
    links.push_back(format::Label(p->id) + "(" + file + ")");
  }
  return links;
}

std::string AsCopied(Hub& hub, const std::vector<PickRef>& picks) {
  return format::JoinLines(LinksOf(hub, picks));
}

std::string NarrationText(Hub& hub, const NarrationDone& done) {
  const std::vector<std::string> links = LinksOf(hub, done.picks);
  std::string text = done.text;
  std::vector<std::string> extra;
  for (size_t i = 0; i < done.picks.size(); ++i) {
    const std::string chip = format::Label(done.picks[i]->id);
    if (text.find(chip) == std::string::npos) {
      extra.push_back(links[i]);
      continue;
    }
    std::string replaced;
    size_t from = 0;
    for (size_t at; (at = text.find(chip, from)) != std::string::npos;
         from = at + chip.size()) {
      replaced.append(text, from, at - from);
      replaced += links[i];
    }
    replaced.append(text, from);
    text = std::move(replaced);
  }
  std::vector<std::string> parts{text};
  parts.insert(parts.end(), extra.begin(), extra.end());
  return js::Trim(format::JoinLines(parts));
}

}  // namespace kst::hub
