// Fuzz target for the snapshot readers: any bytes must read as HTML and as
// CSS without a crash, a hang or a broken tree, split into parts, have
// their inline data stripped (the same again when stripped twice), and
// compact into a text form whose opening comments nothing of the page can
// end early.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "js/value.h"
#include "share/data_uri.h"
#include "share/inline_data.h"
#include "share/sniff.h"
#include "snaptext/compact.h"
#include "snaptext/css_syntax.h"
#include "snaptext/html.h"
#include "snaptext/prune_css.h"
#include "snaptext/split.h"
#include "snaptext/text_form.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::snaptext::Node;
using kst::testkit::Check;

// Offsets in order, children inside their parent and in document order.
void CheckTree(const Node& root, int64_t n) {
  Check(root.start == 0 && root.open_end == 0 && root.close_start == n &&
        root.end == n);
  auto check = [n](const Node& node) {
    Check(0 <= node.start && node.start <= node.open_end &&
          node.open_end <= node.close_start && node.close_start <= node.end &&
          node.end <= n);
    Check(node.parent != nullptr);
    for (char c : node.tag) Check(!(c >= 'A' && c <= 'Z'));
    int64_t prev = node.open_end;
    for (const Node* child : node.children) {
      Check(child->parent == &node);
      Check(prev <= child->start && child->end <= node.end);
      prev = child->end;
    }
  };
  int64_t prev = 0;
  for (const Node* child : root.children) {
    Check(prev <= child->start);
    prev = child->end;
  }
  kst::snaptext::Walk(root, check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const kst::snaptext::Tree tree = kst::snaptext::ParseHTML(text);
  CheckTree(tree.root(), static_cast<int64_t>(size));

  // The document's own names, as compaction gathers them.
  kst::snaptext::DocumentNames names;
  kst::snaptext::Walk(tree.root(), [&](const Node& node) {
    names.types.insert(node.tag);
    for (const kst::snaptext::Attr& a : kst::snaptext::AttrsOf(node.attrs)) {
      names.attrs.insert(std::string(a.name));
      const std::string value = kst::snaptext::Unentity(a.value);
      if (a.name == "id") names.ids.insert(value);
      if (a.name == "class") names.classes.insert(value);
    }
  });
  const kst::snaptext::PrunedCss pruned =
      kst::snaptext::PruneCSS(text, names, text);
  size_t total = 0;
  for (const std::string& e : pruned.entries) total += e.size();
  Check(total == pruned.css.size());

  for (const std::string& selector : kst::snaptext::SplitTop(text, ',')) {
    kst::snaptext::Needs(selector);
  }

  // Small budgets, so that even short inputs are cut into many parts.
  const double budget = size > 0 ? 40 + data[0] % 200 : 60000;
  const auto parts = kst::snaptext::SplitParts(text, budget, 0);
  Check(!parts.empty());

  const std::string stripped = kst::share::StripInline(text);
  Check(kst::share::StripInline(stripped) == stripped);
  kst::share::DecodeDataURI(text);
  kst::share::SniffType(text);

  const kst::snaptext::Compacted compact = kst::snaptext::Compact(text);
  Check(compact.html.starts_with("<!doctype html>\n"));
  Check(compact.attrs_dropped >= 0 && compact.svg_repeats >= 0);
  // A budget that leaves room for little more than the header.
  const kst::snaptext::TextForm form(text, "kst_1", 1500 + budget * 10, nullptr,
                                     kst::js::Value());
  for (int64_t i = 1; i <= form.parts(); ++i) {
    const std::string part = form.Text(i);
    Check(part.starts_with("<!--\n"));
    Check(part.find("-->") == part.find("\n-->\n") + 1);
  }
  return 0;
}
