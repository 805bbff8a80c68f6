#include "hub/picks/clipboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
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

// Whether `picks`, the picks of one copy, are linked at their hosted
// pages: each has a live one.
bool HostedLinks(const std::vector<PickRef>& picks) REQUIRES(hub_state) {
  if (picks.empty()) return false;
  return std::ranges::all_of(picks, [](const PickRef& p) REQUIRES(hub_state) {
    return p->hosted && LinkLive(p->hosted);
  });
}

// Whether a write of the file has landed: its newest settled with
// success, or an earlier one did.
bool Landed(Hub& hub, MarkdownWrite& md) REQUIRES(hub.mu(), hub_state) {
  // Settled, so the wait returns at once.
  if (!md.landed && md.write.Settled() && hub.rt.Wait(md.write)) {
    md.landed = true;
  }
  return md.landed;
}

// Asks for shots/<id>.md to hold the agent text of `pick` as it is now.
// Only the clipboard reads the file, and the clipboard does not outlive a
// crash of the machine: the write need not wait for the disk to flush it.
task::Future WriteMarkdown(Hub& hub, const Pick& pick)
    REQUIRES(hub.mu(), hub_state) {
  const js::Value obj(PickObj(pick));
  task::Future written = WriteFileLater(
      hub, MarkdownFile(hub, pick), format::Picks(js::Array{obj}, true) + "\n",
      AtomicWrite{.mode = 0600, .durable = false});
  Hub* h = &hub;
  hub.rt.When(written, [h, written, id = pick.id] {
    h->AssertHeld();
    if (Result<js::Value> r = h->rt.Wait(written); !r) {
      h->Log("pick", id, "markdown not saved:", r.error());
    }
  });
  return written;
}

// Which of a copy's files KeepMarkdown writes, besides those never written.
enum class Keep {
  // Those whose pick changed since they were written: what building the
  // stack's text keeps up to date.
  kChanged,
  // Those whose write failed: what a copy waits for before it names them.
  kFailed,
  // Both: the files of the copy being made.
  kAll,
};

// Asks for the files of `picks`, the picks of one copy, when its links
// point at files (they have not all a live hosted page): each held pick's
// shots/<id>.md, when it was never written, or as `keep` says. A pick
// unchanged since its file was written is not serialised again: a look-up
// is all it costs. Returns the writes of the files not yet on disk.
std::vector<task::Future> KeepMarkdown(Hub& hub,
                                       const std::vector<PickRef>& picks,
                                       Keep keep)
    REQUIRES(hub.mu(), hub_state) {
  std::vector<task::Future> writing;
  if (HostedLinks(picks)) return writing;
  for (const PickRef& p : picks) {
    if (!p->held) continue;
    auto [at, fresh] = hub.picks.md.try_emplace(p->id);
    MarkdownWrite& md = at->second;
    const bool landed = !fresh && Landed(hub, md);
    const bool failed = !fresh && !landed && md.write.Settled();
    const bool changed = !fresh && md.revision != p->revision;
    if (fresh || (failed && keep != Keep::kChanged) ||
        (changed && keep != Keep::kFailed)) {
      md.revision = p->revision;
      md.write = WriteMarkdown(hub, *p);
    }
    if (!landed) writing.push_back(md.write);
  }
  return writing;
}

// Asks KeepMarkdown for the files of every copy of `stack` (if any) as
// `keep` says, adding the writes of files not yet on disk to `writing`.
void KeepStackFiles(Hub& hub, const std::optional<ClipStack>& stack, Keep keep,
                    std::vector<task::Future>& writing)
    REQUIRES(hub.mu(), hub_state) {
  if (!stack) return;
  for (const ClipCopy& copy : stack->copies) {
    for (task::Future& f : KeepMarkdown(hub, copy.picks, keep)) {
      writing.push_back(std::move(f));
    }
  }
}

// Awaited once every write of `writing` has settled, holding no thread
// meanwhile.
task::Co<void> AllSettled(Hub& hub, std::vector<task::Future> writing)
    REQUIRES(hub.mu(), hub_state) {
  for (const task::Future& f : writing) (void)co_await hub.rt.Await(f);
}

// The stack's text: every copy's text, built now, one after the other,
// the files of the picks that changed written again on the way. Copies
// past kClipCopies, then the oldest copies while their text together
// passes kClipTextBytes, leave the stack first; the log says so once per
// stack.
std::string StackText(Hub& hub, ClipStack& stack)
    REQUIRES(hub.mu(), hub_state) {
  size_t drop =
      stack.copies.size() > kClipCopies ? stack.copies.size() - kClipCopies : 0;
  std::vector<std::string> texts;
  texts.reserve(stack.copies.size() - drop);
  size_t bytes = 0;
  for (size_t i = drop; i < stack.copies.size(); ++i) {
    const ClipCopy& copy = stack.copies[i];
    (void)KeepMarkdown(hub, copy.picks, Keep::kChanged);
    texts.push_back(copy.text(hub, copy.picks));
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

}  // namespace

task::Co<js::Object> CopyTo(Hub& hub, std::vector<PickRef> picks, CopyText t) {
  const CopyTurn turn;
  std::optional<task::Future> before =
      std::exchange(hub.clip.copying, turn.done());
  js::Object result = js::NewObject();
  for (const PickRef& p : picks) HostPick(hub, p);
  if (picks.size() == 1 && picks[0]->hosted) {
    result.Set("viewUrl", picks[0]->hosted.Get("view"));
  }
  // The new copy's files, and those the stack's copies have come to point
  // at without their being there (a hosted link expired, a write failed).
  std::vector<task::Future> writing = KeepMarkdown(hub, picks, Keep::kAll);
  KeepStackFiles(hub, hub.clip.stack, Keep::kFailed, writing);
  // The copy begun before this one goes on the stack first.
  if (before) writing.push_back(std::move(*before));
  co_await AllSettled(hub, std::move(writing));
  // The stack is looked at only now: the user may have pasted, or copied
  // something else, while the files were being written. The clipboard is
  // read first, with the lock given up; this copy's turn keeps other
  // copies and refreshes of the stack away meanwhile.
  const std::string now = ReadClipboard(hub);
  std::optional<ClipStack>& stack = hub.clip.stack;
  if (stack && now != stack->last) stack.reset();
  if (!stack) stack.emplace();
  stack->copies.push_back(ClipCopy{std::move(picks), std::move(t)});
  stack->last = StackText(hub, *stack);
  const std::string text = stack->last;
  result.Set("copiedText", text);
  if (stack->copies.size() > 1) {
    result.Set("label", fmt::format("Clipboard ({})", stack->copies.size()));
  }
  ToClipboard(hub, text);
  co_return result;
}

task::Co<void> RefreshClipboard(Hub& hub, PickRef pick) {
  const std::optional<ClipStack>& held = hub.clip.stack;
  if (!held || std::ranges::none_of(held->copies, [&](const ClipCopy& c) {
        return std::ranges::find(c.picks, pick) != c.picks.end();
      })) {
    co_return;
  }
  // In turn with the copies, which read the clipboard and put the stack's
  // text with the lock given up.
  const CopyTurn turn;
  std::optional<task::Future> before =
      std::exchange(hub.clip.copying, turn.done());
  std::vector<task::Future> writing;
  KeepStackFiles(hub, held, Keep::kFailed, writing);
  if (before) writing.push_back(std::move(*before));
  co_await AllSettled(hub, std::move(writing));
  // The user may have pasted, or copied something else, meanwhile.
  if (!hub.clip.stack) co_return;
  const std::string now = ReadClipboard(hub);
  std::optional<ClipStack>& stack = hub.clip.stack;
  if (!stack || now != stack->last) co_return;
  stack->last = StackText(hub, *stack);
  ToClipboard(hub, stack->last);
}

void LetGoOfCopied(Hub& hub, const Pick& pick) {
  if (!hub.clip.stack) return;
  PickRef stand_in;
  for (ClipCopy& copy : hub.clip.stack->copies) {
    for (PickRef& p : copy.picks) {
      if (p.get() != &pick) continue;
      if (!stand_in) {
        stand_in = std::make_shared<Pick>();
        stand_in->id = pick.id;
        stand_in->number = pick.number;
        stand_in->hosted = pick.hosted;
        stand_in->held = false;
      }
      p = stand_in;
    }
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
  clipboard::Clipboard* board = &Board(hub);
  // A file standing in for the clipboard is written by the caller, on
  // whatever disk it lies.
  hub.rt.Block([board, &text] { board->Put(std::move(text)); });
}

std::string ReadClipboard(Hub& hub) {
  clipboard::Clipboard* board = &Board(hub);
  return hub.rt.Block([board] { return board->Get(kPasteLimit); });
}

task::Co<void> MarkdownWritten(Hub& hub, std::vector<PickRef> picks) {
  co_await AllSettled(hub, KeepMarkdown(hub, picks, Keep::kAll));
}

std::vector<std::string> LinksOf(Hub& hub, const std::vector<PickRef>& picks) {
  std::vector<std::string> links;
  links.reserve(picks.size());
  const bool hosted = HostedLinks(picks);
  for (const PickRef& p : picks) {
    std::string link = format::Label(p->id);
    if (hosted) {
      link += "(" + js::Str(p->hosted.Get("view")) + ")";
    } else if (auto md = hub.picks.md.find(p->id);
               p->held && md != hub.picks.md.end() && Landed(hub, md->second)) {
      link += "(" + MarkdownFile(hub, *p) + ")";
    }
    links.push_back(std::move(link));
  }
  return links;
}

std::string AsCopied(Hub& hub, const std::vector<PickRef>& picks) {
  return format::JoinLines(LinksOf(hub, picks));
}

std::string NarrationText(Hub& hub, std::string_view narration,
                          const std::vector<PickRef>& picks) {
  const std::vector<std::string> links = LinksOf(hub, picks);
  std::string text(narration);
  std::vector<std::string> extra;
  for (size_t i = 0; i < picks.size(); ++i) {
    const std::string chip = format::Label(picks[i]->id);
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
