/*
 * Turns picks into Markdown links and weaves them into copied text. LinksOf chooses the targets;
 * AsCopied joins its links, while NarrationText puts them in place of the chips in the text.
 * CopyTo hosts the picks first and only then asks for the text.
 */
#include "hub/clipboard.h"

#include <utility>

#include "base/file.h"
#include "format/batch.h"
#include "hub/hosted.h"
#include "hub/picks.h"
#include "paths/paths.h"

namespace kst::hub {
namespace {

// The id "kst_12" gives "[element #12]"; an id without the prefix is used whole. The closing
// bracket keeps a search for #1 from matching inside #12.
std::string Chip(const Pick& p) {
  std::string n = p.id;
  if (n.starts_with("kst_")) n.erase(0, 4);
  return "[element #" + n + "]";
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

js::Object CopyTo(Hub& hub, const std::vector<PickRef>& picks, CopyText t) {
  js::Object result = js::NewObject();
  // Hosting comes before t(hub), so that a text built from LinksOf can use the new pages.
  for (const PickRef& p : picks) HostPick(hub, *p);
  if (picks.size() == 1 && picks[0]->hosted) {
    result.Set("viewUrl", picks[0]->hosted.Get("view"));
  }
  result.Set("copiedText", t(hub));
  return result;
}

std::vector<std::string> LinksOf(Hub&, const std::vector<PickRef>& picks) {
  std::vector<std::string> links;
  // One pick without a live page turns this false for the whole list, so three picks with one dead
  // link give three file links.
  bool hosted = !picks.empty();
  for (const PickRef& p : picks) {
    hosted = hosted && p->hosted && LinkLive(p->hosted);
  }
  for (const PickRef& p : picks) {
    if (hosted) {
      links.push_back(Chip(*p) + "(" + js::Str(p->hosted.Get("view")) + ")");
      continue;
    }
    const std::string file = paths::Join({paths::Shots(), p->id + ".md"});
    const std::string text =
        format::Picks(js::Array{js::Value(PickObj(*p))}, true) + "\n";
    (void)WriteFileAtomic(file, text, 0600);
    links.push_back(Chip(*p) + "(" + file + ")");
  }
  return links;
}

std::string AsCopied(Hub& hub, const std::vector<PickRef>& picks) {
  return Join(LinksOf(hub, picks));
}

std::string NarrationText(Hub& hub, const NarrationDone& done) {
  const std::vector<std::string> links = LinksOf(hub, done.picks);
  std::string text = done.text;
  std::vector<std::string> extra;
  // LinksOf adds one link per pick in order, so links[i] belongs to done.picks[i].
  for (size_t i = 0; i < done.picks.size(); ++i) {
    const std::string chip = Chip(*done.picks[i]);
    if (text.find(chip) == std::string::npos) {
      extra.push_back(links[i]);
      continue;
    }
    std::string replaced;
    size_t from = 0;
    // The result is built apart and the search resumes after the chip, because the inserted link
    // itself starts with that chip and would otherwise match again without end.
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
  return js::Trim(Join(parts));
}

}  // namespace kst::hub
