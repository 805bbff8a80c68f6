// One view of an Android view tree, as a dump lists it.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/lib/geometry.h"

namespace kst::integrations::lib {

struct UINode {
  int depth = 0;  // 0 for a top-level node, one more per enclosing node
  std::string class_name;
  std::string resource_id;
  std::string text;
  std::string desc;  // the content description
  std::string package;
  bool clickable = false;
  std::optional<Box> bounds;  // device pixels
  // Texts of the nodes inside it; filled only on request, left out of JSON
  // when empty.
  std::vector<std::string> contains;

  static auto Fields() {
    return std::tuple{
        bridge::Field("depth", &UINode::depth),
        bridge::Field("class", &UINode::class_name),
        bridge::Field("resourceId", &UINode::resource_id),
        bridge::Field("text", &UINode::text),
        bridge::Field("desc", &UINode::desc),
        bridge::Field("package", &UINode::package),
        bridge::Field("clickable", &UINode::clickable),
        bridge::Field("bounds", &UINode::bounds),
        bridge::Field("contains", &UINode::contains, bridge::Omit::kEmpty)};
  }
};

}  // namespace kst::integrations::lib
