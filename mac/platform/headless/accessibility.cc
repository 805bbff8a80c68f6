/*
 * Answers accessibility calls from the element trees of the headless world, with no system behind
 * them. A reference pairs a world with one node of its tree; attribute reads check that the node
 * can be read, then take the value from the world's own attributes or derive it from the node's
 * place and frame. Setting AXManualAccessibility on an application's root is the one write
 * accepted, and it changes which root later lookups of that application start from.
 */
#include "mac/platform/accessibility.h"

#include <set>

#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/world.h"
#include "mac/platform/probes.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

// Since it holds its world, a reference goes on reading the tree it was made from after another
// world becomes current.
struct Element : AXObject {
  std::shared_ptr<const headless::World> world;  // keeps `node` alive
  const headless::AXNode* node = nullptr;  // none: system-wide, or unknown
  pid_t pid = 0;
  bool system_wide = false;
};

// Null for a null reference as well as for one that is not an Element, so callers test a single
// result.
const Element* Of(const AXRef& ref) {
  return dynamic_cast<const Element*>(ref.get());
}

// The processes whose AXManualAccessibility was set, for the trees of one
// world: a new world starts with none.
struct Manual {
  task::Mutex mu;
  // Holding the tree, not just its address, keeps a later tree from being allocated at the same
  // place and mistaken for this one.
  std::shared_ptr<const headless::AXTree> tree GUARDED_BY(mu);
  std::set<pid_t> set GUARDED_BY(mu);

  // A mark counts only for the very tree it was made on; the same process id in another tree is
  // not set.
  bool IsSet(const std::shared_ptr<const headless::AXTree>& t, pid_t pid) {
    task::MutexLock lock(&mu);
    return tree == t && set.contains(pid);
  }
  void Mark(const std::shared_ptr<const headless::AXTree>& t, pid_t pid) {
    task::MutexLock lock(&mu);
    // The first mark on another tree drops the process ids of the former one, so a reused id does
    // not start out switched.
    if (tree != t) {
      tree = t;
      set.clear();
    }
    set.insert(pid);
  }
};

Manual& ManualState() {
  static auto* state = new Manual;  // never destroyed: threads outlive exit
  return *state;
}

// Only an explicit false denies access: a permission that is missing or not a boolean counts as
// granted.
bool Trusted(const headless::World& world) {
  const js::Value& granted = js::Get(world.permissions, "accessibility");
  return !granted.IsBool() || granted.AsBool();
}

// The element an application shows now.
const headless::AXNode* RootOf(
    const std::shared_ptr<const headless::World>& world,
    const headless::AXApp& app) {
  // An application that accepts the switch but has no second tree keeps its ordinary root. The
  // choice is made at each lookup, so references handed out before the switch stay on the old
  // root.
  if (app.manual_root && ManualState().IsSet(world->accessibility, app.pid)) {
    return app.manual_root.get();
  }
  return app.root.get();
}

AXRef Make(const std::shared_ptr<const headless::World>& world,
           const headless::AXNode* node, pid_t pid) {
  auto e = std::make_shared<Element>();
  e->world = world;
  e->node = node;
  e->pid = pid;
  return e;
}

AXValue ElementValue(const Element& from, const headless::AXNode* node) {
  AXValue v;
  v.type = AXValue::Type::kElement;
  v.element = Make(from.world, node, node->pid);
  return v;
}

// An object's kind is told by its fields, with url tested first: {"x": 5, "y": 8} is a point,
// {"w": 5, "h": 8} a size, and one with all four numbers is kOther.
AXValue FromJson(const js::Value& json) {
  AXValue v;
  switch (json.kind()) {
    case js::Value::Kind::kString:
      v.type = AXValue::Type::kText;
      v.text = json.AsString();
      break;
    case js::Value::Kind::kNumber:
      v.type = AXValue::Type::kNumber;
      v.number = json.AsNumber();
      break;
    case js::Value::Kind::kBoolean:
      v.type = AXValue::Type::kBoolean;
      v.boolean = json.AsBool();
      break;
    case js::Value::Kind::kArray:
      v.type = AXValue::Type::kArray;
      for (const js::Value& item : json.AsArray()) {
        v.items.push_back(FromJson(item));
      }
      break;
    case js::Value::Kind::kObject: {
      const js::Object& o = json.AsObject();
      const bool xy = o.Get("x").IsNumber() && o.Get("y").IsNumber();
      const bool wh = o.Get("w").IsNumber() && o.Get("h").IsNumber();
      if (o.Get("url").IsString()) {
        v.type = AXValue::Type::kUrl;
        v.text = o.Get("url").AsString();
      } else if (xy && !wh) {
        v.type = AXValue::Type::kPoint;
        v.point = {o.Get("x").AsNumber(), o.Get("y").AsNumber()};
      } else if (wh && !xy) {
        v.type = AXValue::Type::kSize;
        v.size = {o.Get("w").AsNumber(), o.Get("h").AsNumber()};
      } else {
        v.type = AXValue::Type::kOther;
      }
      break;
    }
    default:  // null: the read fails
      break;
  }
  return v;
}

// Whether reads of `e` can work at all.
const headless::AXNode* Readable(const Element* e) {
  // The node is null for the system-wide element and for a process the world does not list, so
  // reads of either fail here.
  if (e == nullptr || e->node == nullptr || e->node->unreadable) {
    return nullptr;
  }
  // The permission is that of the element's own world, which need not be the current one.
  if (!Trusted(*e->world)) return nullptr;
  return e->node;
}

// Empty when the role is missing or not text, so such a node matches no role.
std::string_view RoleOf(const headless::AXNode& node) {
  auto it = node.attributes.find("AXRole");
  if (it == node.attributes.end() || !it->second.IsString()) return {};
  return it->second.AsString();
}

AXValue Read(const Element& e, const headless::AXNode& node,
             std::string_view name) {
  // An attribute written in the world wins over the derived ones below, even a null: "AXParent":
  // null makes that read fail although the node has a parent.
  if (auto it = node.attributes.find(name); it != node.attributes.end()) {
    return FromJson(it->second);
  }
  AXValue v;
  if (name == "AXParent") {
    if (node.parent != nullptr) v = ElementValue(e, node.parent);
  } else if (name == "AXChildren") {
    // A node without children gives an empty list, not a failed read.
    v.type = AXValue::Type::kArray;
    for (const auto& child : node.children) {
      v.items.push_back(ElementValue(e, child.get()));
    }
  } else if (name == "AXWindow") {
    // The search starts at the parent and the nearest window wins. A window with no window around
    // it therefore has no derived AXWindow.
    for (const headless::AXNode* up = node.parent; up != nullptr;
         up = up->parent) {
      if (RoleOf(*up) == "AXWindow") return ElementValue(e, up);
    }
  } else if (name == "AXPosition" && node.frame) {
    v.type = AXValue::Type::kPoint;
    v.point = {node.frame->x, node.frame->y};
  } else if (name == "AXSize" && node.frame) {
    v.type = AXValue::Type::kSize;
    v.size = {node.frame->w, node.frame->h};
  }
  return v;
}

}  // namespace

// A null reference equals nothing, not even another null. System-wide references equal each other
// whatever their worlds, and nodes are compared by identity, so an application's ordinary and
// manual roots differ though their process id is the same.
bool AXEqual(const AXRef& a, const AXRef& b) {
  const Element *x = Of(a), *y = Of(b);
  if (x == nullptr || y == nullptr) return false;
  if (x->system_wide || y->system_wide) {
    return x->system_wide && y->system_wide;
  }
  if (x->node != nullptr || y->node != nullptr) return x->node == y->node;
  // Neither side has a node here: two references to unlisted processes are equal when their ids
  // are.
  return x->pid == y->pid;
}

AXRef AXSystemWide() {
  auto e = std::make_shared<Element>();
  e->world = headless::CurrentWorld();
  e->system_wide = true;
  return e;
}

AXRef AXApplication(pid_t pid) {
  auto world = headless::CurrentWorld();
  const headless::AXApp* app = world->accessibility->App(pid);
  // An unlisted process still gets a reference: its reads fail, but AXPid returns the id asked
  // for.
  return Make(world, app != nullptr ? RootOf(world, *app) : nullptr, pid);
}

std::optional<AXRef> AXElementAtPosition(const AXRef& system_wide, float x,
                                         float y) {
  const Element* e = Of(system_wide);
  if (e == nullptr || !e->system_wide) return std::nullopt;
  // The world as it is now: windows come and go while the app runs.
  auto world = headless::CurrentWorld();
  if (!Trusted(*world)) return std::nullopt;
  const Point p{x, y};
  // Applications are tried in the order the world lists them and the first hit wins, so where
  // windows overlap the earlier application is on top.
  for (const headless::AXApp& app : world->accessibility->apps) {
    if (const headless::AXNode* hit =
            headless::HitTest(*RootOf(world, app), p)) {
      return Make(world, hit, app.pid);
    }
  }
  return std::nullopt;
}

// Needs neither the permission nor a readable node, unlike the attribute reads.
std::optional<pid_t> AXPid(const AXRef& element) {
  const Element* e = Of(element);
  if (e == nullptr || e->system_wide) return std::nullopt;
  return e->pid;
}

AXValue AXAttribute(const AXRef& element, std::string_view name) {
  const Element* e = Of(element);
  const headless::AXNode* node = Readable(e);
  if (node == nullptr) return {};
  return Read(*e, *node, name);
}

std::optional<std::vector<AXValue>> AXAttributes(
    const AXRef& element, const std::vector<std::string>& names) {
  const Element* e = Of(element);
  const headless::AXNode* node = Readable(e);
  // None means the element itself cannot be read. Otherwise there is one value per name, in the
  // order of the names, and an attribute that cannot be read keeps its place as a default value.
  if (node == nullptr) return std::nullopt;
  std::vector<AXValue> values;
  for (const std::string& name : names) values.push_back(Read(*e, *node, name));
  return values;
}

void AXSetMessagingTimeout(const AXRef&, float) {
  // The world answers at once; there is nothing to bound.
}

bool AXSetBool(const AXRef& element, std::string_view name, bool value) {
  const Element* e = Of(element);
  bool accepted = false;
  // Having no parent marks an application's root. Other attributes, other elements and the value
  // false are all refused.
  if (Readable(e) != nullptr && e->node->parent == nullptr &&
      name == "AXManualAccessibility" && value) {
    if (const headless::AXApp* app = e->world->accessibility->App(e->pid);
        app != nullptr && app->accepts_manual) {
      // From here on, AXApplication and AXElementAtPosition start from the manual root, as long as
      // the current world has this same tree.
      ManualState().Mark(e->world->accessibility, e->pid);
      accepted = true;
    }
  }
  // Setting an attribute of another process is something the app does to
  // the world: the driver shows it.
  headless::Driver::Shared().Emit(
      js::NewObject("effect", "axSet", "pid", e != nullptr ? e->pid : 0,
                    "attribute", name, "value", value, "accepted", accepted));
  return accepted;
}

bool AXProcessTrusted() { return Trusted(*headless::CurrentWorld()); }

// The prompt is told to a watching harness as {"effect":
// "accessibilityPrompt"}.
bool AXProcessTrustedWithPrompt() {
  // The result is the permission as it stood before the prompt was reported; a later grant shows
  // only in a new call.
  const bool trusted = AXProcessTrusted();
  if (!trusted) Report("accessibilityPrompt", js::NewObject());
  return trusted;
}

}  // namespace kst::mac::platform
