/*
 * Adapts the snapshot text, compacting, splitting and style pruning functions to callers that pass
 * JSON arguments and take back JavaScript values. Each wrapper converts its arguments, calls the
 * native function and packs the result under fixed member names. RegisterModule ties the wrappers
 * and two constants to one module name, and must run before the registry can offer them. No state
 * is kept here between calls.
 */
#include "snaptext/module.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "bridge/decode.h"
#include "bridge/registry.h"
#include "js/json.h"
#include "snaptext/compact.h"
#include "snaptext/prune_css.h"
#include "snaptext/split.h"
#include "snaptext/text_form.h"

namespace kst::snaptext {
namespace {

constexpr double kDefaultReserve = 900;

// A text argument: JavaScript's String of it ("undefined" when missing).
std::string TextArg(bridge::Args args, size_t i) {
  return js::Str(bridge::JS(args, i));
}

// A number argument, truncated toward zero; `fallback` when absent.
double NumberArg(bridge::Args args, size_t i, double fallback) {
  const js::Value v = bridge::JS(args, i);
  // Only undefined takes the fallback. Null is a value, so it goes through js::Number like the
  // rest, and 900.9 becomes 900.
  return v.IsUndefined() ? fallback : std::trunc(js::Number(v));
}

js::Value SnapshotText(bridge::Args args) {
  const js::Value options = bridge::JS(args, 1);
  const js::Object& o = options.AsObject();
  // Zero stands for no choice of budget: Text then applies its default limit, so an absent budget
  // and an explicit 0 behave alike.
  const double budget =
      o.Has("budget") ? std::trunc(js::Number(o.Get("budget"))) : 0;
  const TextPart t =
      Text(TextArg(args, 0), js::Str(js::Get(options, "id")),
           js::Get(options, "part"), budget, nullptr, js::Get(options, "meta"));
  return js::NewObject("text", t.text, "part", t.part, "parts", t.parts, "size",
                       t.size, "fullSize", t.full_size);
}

js::Value CompactSnapshot(bridge::Args args) {
  const Compacted c = Compact(TextArg(args, 0));
  return js::NewObject(
      "html", c.html, "meta", c.meta, "stats",
      js::NewObject("attrsDropped", c.attrs_dropped, "svgRepeats",
                    c.svg_repeats, "cssIn", c.css_in, "cssOut", c.css_out));
}

js::Value SplitPartsExport(bridge::Args args) {
  return js::Value(SplitParts(
      TextArg(args, 0), NumberArg(args, 1, static_cast<double>(kTextBudget)),
      NumberArg(args, 2, kDefaultReserve)));
}

// The names of a document as a caller lists them:
// {"Cls": [...], "IDs": [...], "Tags": [...], "Attrs": [...]}, member names
// matched as written first and then ignoring case, unknown members
// ignored. A member that is not a list of texts, or JSON that does not
// parse, counts as empty.
DocumentNames NamesArg(std::string_view json) {
  struct Field {
    std::string_view name;
    StringSet DocumentNames::* set;
  };
  // The position in this table is also the index into lists, so the two must keep the same length
  // and order.
  static constexpr Field kFields[] = {{"Cls", &DocumentNames::classes},
                                      {"IDs", &DocumentNames::ids},
                                      {"Tags", &DocumentNames::types},
                                      {"Attrs", &DocumentNames::attrs}};
  std::vector<std::string> lists[4];
  const Result<js::Value> parsed = js::Parse(json);
  if (parsed && parsed->IsObject()) {
    for (const auto& [key, value] : parsed->AsObject().Entries()) {
      int field = -1;
      for (int k = 0; k < 4 && field < 0; ++k) {
        if (kFields[k].name == key) field = k;
      }
      // Has work to do only when no exact match was found: "ids" fails above, then matches "IDs"
      // here and gives field 1.
      for (int k = 0; k < 4 && field < 0; ++k) {
        if (EqualFoldAscii(kFields[k].name, key)) field = k;
      }
      if (field < 0) continue;
      // An empty return from Decode means success. Any other return leaves the field empty, which
      // also discards names that an earlier member, such as "cls" before "Cls", had put there.
      std::vector<std::string> list = lists[field];
      lists[field] = bridge::Decode(value, list).empty()
                         ? std::move(list)
                         : std::vector<std::string>();
    }
  }
  DocumentNames names;
  for (int k = 0; k < 4; ++k) {
    names.*(kFields[k].set) = StringSet(lists[k].begin(), lists[k].end());
  }
  return names;
}

std::vector<std::string> Sorted(const StringSet& set) {
  // Sorting makes the result independent of how the set iterates.
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

js::Value PruneCssExport(bridge::Args args) {
  // The names are taken as raw argument text because NamesArg parses the JSON itself.
  const DocumentNames names = NamesArg(bridge::Arg(args, 1));
  PrunedCss pruned = PruneCSS(TextArg(args, 0), names, TextArg(args, 2));
  return js::NewObject(
      "css", std::move(pruned.css), "rules", js::Value(pruned.entries), "used",
      js::NewObject("ids", js::Value(Sorted(pruned.used_ids)), "attrs",
                    js::Value(Sorted(pruned.used_attrs))));
}

}  // namespace

void RegisterModule() {
  auto fn = [](js::Value (*f)(bridge::Args)) {
    // The function pointer is captured by value, so the registered callable stays valid after
    // RegisterModule returns.
    return bridge::Raw(
        [f](bridge::Args args) -> Result<js::Value> { return f(args); });
  };
  bridge::Register(
      "snaptext.js",
      {
          {"TEXT_IMAGE", bridge::Value(js::Value(std::string(kTextImage)))},
          {"TEXT_BUDGET", bridge::Value(js::Value(kTextBudget))},
          {"snapshotText", fn(SnapshotText)},
          {"compactSnapshot", fn(CompactSnapshot)},
          {"splitParts", fn(SplitPartsExport)},
          {"pruneCss", fn(PruneCssExport)},
      });
}

}  // namespace kst::snaptext
