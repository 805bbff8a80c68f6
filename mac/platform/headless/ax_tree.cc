/*
 * Turns the accessibility part of a world file into trees of elements, one per application, and
 * finds the element under a point. Parsing recurses between a node and its child list, passing
 * down the process id, the parent and a path for error messages; the first error abandons the
 * whole tree.
 */
#include "mac/platform/headless/ax_tree.h"

#include "mac/platform/headless/json_fields.h"

namespace kst::mac::headless {
namespace {

// Elements nest at most this deep: a world file is written by hand or by a
// test, and a runaway one should fail by name, not by stack.
constexpr int kMaxDepth = 200;

Result<std::unique_ptr<AXNode>> ParseNode(const js::Value& v, pid_t pid,
                                          const AXNode* parent,
                                          const std::string& where, int depth);

Status ParseChildren(const js::Value& list, AXNode& node,
                     const std::string& where, int depth) {
  if (list.IsUndefined()) return {};
  if (!list.IsArray()) return Failf("{}.children: not a list", where);
  const js::Array& items = list.AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    // The child keeps a raw pointer to its parent. That holds because nodes live on the heap:
    // moving the owning pointer does not move the node.
    auto child =
        ParseNode(items[i], node.pid, &node,
                  where + ".children[" + std::to_string(i) + "]", depth + 1);
    if (!child) return Fail(child.error());
    node.children.push_back(std::move(*child));
  }
  return {};
}

Result<std::unique_ptr<AXNode>> ParseNode(const js::Value& v, pid_t pid,
                                          const AXNode* parent,
                                          const std::string& where, int depth) {
  // The application's root is depth 0, so a node 200 levels below it still parses and one at 201
  // fails.
  if (depth > kMaxDepth) return Failf("{}: nested too deep", where);
  if (!v.IsObject()) return Failf("{}: not an object", where);
  const js::Object& o = v.AsObject();
  auto node = std::make_unique<AXNode>();
  node->pid = pid;
  node->parent = parent;
  for (const auto& [key, value] : o.Entries()) {
    // Only keys that begin with AX become readable attributes; the others are either fields
    // handled below or ignored.
    if (key.starts_with("AX")) node->attributes[key] = value;
  }
  if (o.Has("frame")) {
    // A malformed frame is an error, whereas incomplete position or size attributes below just
    // leave the node without one.
    node->frame = RectOf(o.Get("frame"));
    if (!node->frame)
      return Failf("{}.frame: needs the numbers x, y, w and h", where);
  } else {
    // A frame given as its two attributes is found by the hit-test too.
    const js::Value& at = o.Get("AXPosition");
    const js::Value& size = o.Get("AXSize");
    auto x = FiniteNumber(js::Get(at, "x")), y = FiniteNumber(js::Get(at, "y"));
    auto w = FiniteNumber(js::Get(size, "w")),
         h = FiniteNumber(js::Get(size, "h"));
    if (x && y && w && h) node->frame = platform::Rect{*x, *y, *w, *h};
  }
  node->unreadable = o.Get("unreadable").AsBool();
  if (auto status = ParseChildren(o.Get("children"), *node, where, depth);
      !status) {
    return Fail(status.error());
  }
  return node;
}

}  // namespace

const AXApp* AXTree::App(pid_t pid) const {
  for (const AXApp& app : apps) {
    if (app.pid == pid) return &app;
  }
  return nullptr;
}

Result<std::shared_ptr<const AXTree>> ParseAXTree(const js::Value& value) {
  auto tree = std::make_shared<AXTree>();
  // A world without this part gets an empty tree, not a null one, so callers can search it
  // unchecked.
  if (value.IsUndefined()) return std::shared_ptr<const AXTree>(tree);
  if (!value.IsArray()) return Fail("accessibility: not a list");
  const js::Array& apps = value.AsArray();
  for (size_t i = 0; i < apps.size(); ++i) {
    const std::string where = "accessibility[" + std::to_string(i) + "]";
    const js::Object& o = apps[i].AsObject();
    auto pid = Integer(o.Get("pid"));
    // The upper bound keeps the cast to pid_t below from changing the value.
    if (!o || !pid || *pid <= 0 || *pid > INT32_MAX) {
      return Failf("{}: an object with a process id \"pid\" is needed", where);
    }
    AXApp app;
    app.pid = static_cast<pid_t>(*pid);
    // The application's entry is itself the root node, so its attributes and children stand beside
    // "pid".
    auto root = ParseNode(apps[i], app.pid, nullptr, where, 0);
    if (!root) return Fail(root.error());
    app.root = std::move(*root);
    // Filled in before the attributes are copied for the manual root, which thus gets the role
    // too.
    if (!app.root->attributes.contains("AXRole")) {
      app.root->attributes["AXRole"] = "AXApplication";
    }
    const js::Value& manual = o.Get("manualAccessibility");
    if (manual.IsObject()) {
      app.accepts_manual = true;
      app.manual_root = std::make_unique<AXNode>();
      app.manual_root->pid = app.pid;
      app.manual_root->attributes = app.root->attributes;
      if (auto status =
              ParseChildren(manual.AsObject().Get("children"), *app.manual_root,
                            where + ".manualAccessibility", 0);
          !status) {
        return Fail(status.error());
      }
    } else {
      // A plain true accepts the switch without giving a second tree.
      app.accepts_manual = manual.AsBool();
    }
    tree->apps.push_back(std::move(app));
  }
  return std::shared_ptr<const AXTree>(tree);
}

// Finds the deepest element below the root, never the root itself. With a button {10, 10, 20, 20}
// in a window {0, 0, 100, 100}, the point (15, 15) gives the button, (50, 50) the window and (100,
// 50) nothing.
const AXNode* HitTest(const AXNode& root, platform::Point p) {
  for (const auto& child : root.children) {
    if (child->frame) {
      // A frame bounds its whole subtree: descendants that reach outside it are not found there.
      if (!child->frame->Contains(p)) continue;
      const AXNode* deeper = HitTest(*child, p);
      // The first listed child containing the point settles the search; later siblings are not
      // tried.
      return deeper != nullptr ? deeper : child.get();
    }
    // A child without a frame is never the answer itself, but its descendants can be.
    if (const AXNode* inner = HitTest(*child, p)) return inner;
  }
  return nullptr;
}

}  // namespace kst::mac::headless
