// Fuzz target for what an Android device says of its screen: a view-tree
// dump (uiautomator's, or the view-tree server's in the same form), its
// attribute entities, the `wm size` and `dumpsys activity` outputs, and
// what hovering makes of the nodes. Every node has a depth of at least 0
// and at most one more than the node before it, bounds that are numbers
// (never NaN) when present, and its JSON form reads back
// to the same node; the node found at a point holds that point.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/decode.h"
#include "integrations/lib/adb.h"
#include "integrations/lib/ui_node.h"
#include "js/json.h"
#include "testkit/fuzz_check.h"

namespace {

namespace lib = kst::integrations::lib;

using kst::testkit::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lib::Unescape(text);
  (void)lib::ParseWmSize(text);
  (void)lib::ParseResumed(text);

  const std::vector<lib::UINode> nodes = lib::ParseUIXML(text);
  int previous = -1;
  for (const lib::UINode& node : nodes) {
    Check(node.depth >= 0 && node.depth <= previous + 1);
    previous = node.depth;
    if (node.bounds) {
      const lib::Box& b = *node.bounds;
      Check(!std::isnan(b.x1) && !std::isnan(b.y1) && !std::isnan(b.x2) &&
            !std::isnan(b.y2));
    }
    (void)lib::NodeLine(node);
  }

  const kst::js::Value encoded = kst::bridge::Encode(nodes);
  std::vector<lib::UINode> decoded;
  Check(kst::bridge::Decode(encoded, decoded).empty());
  Check(kst::js::Stringify(kst::bridge::Encode(decoded)) ==
        kst::js::Stringify(encoded));

  // Points at every node's corners and centre.
  for (const lib::UINode& node : nodes) {
    if (!node.bounds) continue;
    const lib::Box& b = *node.bounds;
    for (const auto& [x, y] :
         {std::pair{b.x1, b.y1}, std::pair{b.x2, b.y2},
          std::pair{(b.x1 + b.x2) / 2, (b.y1 + b.y2) / 2}}) {
      const std::optional<lib::UINode> at = lib::NodeAt(nodes, x, y);
      if (at) {
        Check(at->bounds.has_value());
        Check(at->bounds->x1 <= x && x < at->bounds->x2 &&
              at->bounds->y1 <= y && y < at->bounds->y2);
      }
      (void)lib::WithContents(at, nodes);
    }
  }
  return 0;
}
