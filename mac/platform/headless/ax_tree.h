// The accessibility trees of a headless world: the world's
// "accessibility" member, a list of applications front to back:
//
//   [{"pid", "manualAccessibility"?, "children": [<element>...], ...}]
//
// An application is an element itself (role "AXApplication" unless it
// says otherwise); "manualAccessibility" says that it accepts the
// attribute AXManualAccessibility: true, or {"children": [...]}, the
// elements it shows once the attribute is set (as apps whose tree stays
// hidden until asked do). An element is
//
//   {"AXRole"?: ..., "AXTitle"?: ..., <any attribute>...,
//    "frame"?: {"x", "y", "w", "h"}, "children"?: [<element>...],
//    "unreadable"?: true}
//
// Members whose names begin with "AX" are the element's attributes, their
// JSON values read as: a string as text, a number, a boolean, a list as a
// list (strings as text), {"url": "..."} as an address, {"x", "y"} as a
// position, {"w", "h"} as a size, null as an attribute that fails to
// read, and any other object as a value of a type nobody reads. "frame"
// gives AXPosition and AXSize; AXParent, AXChildren and AXWindow follow
// from the tree unless the element names them itself. An "unreadable"
// element went away: every read of it fails.
//
// The hit-test goes through the applications in their order and, in each,
// down the tree: the first child (in order) whose frame holds the point is
// entered, a child without a frame is looked through, and the deepest
// element reached wins.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "mac/platform/geometry.h"

namespace kst::mac::headless {

struct AXNode {
  pid_t pid = 0;
  const AXNode* parent = nullptr;  // none for an application
  std::map<std::string, js::Value, std::less<>> attributes;  // as written
  std::optional<platform::Rect> frame;  // where the hit-test finds it
  bool unreadable = false;
  std::vector<std::unique_ptr<AXNode>> children;
};

struct AXApp {
  pid_t pid = 0;
  std::unique_ptr<AXNode> root;
  bool accepts_manual = false;
  // The tree once AXManualAccessibility is set; none when it stays as is.
  std::unique_ptr<AXNode> manual_root;
};

struct AXTree {
  std::vector<AXApp> apps;  // front to back

  // The application of `pid`; none when the world has no tree for it.
  const AXApp* App(pid_t pid) const;
};

// The trees of the world's "accessibility" member (undefined gives none).
// Fails naming the first entry that is wrong.
Result<std::shared_ptr<const AXTree>> ParseAXTree(const js::Value& value);

// The deepest element of `root`'s descendants whose frame holds `p`; none
// when no descendant does.
const AXNode* HitTest(const AXNode& root, platform::Point p);

}  // namespace kst::mac::headless
