/*
 * Rebuilds a value depth first: a frame is opened for each container, its children are taken one
 * at a time, and a finished child is added to the frame beneath it. Leaves go in at once,
 * containers only after they close. The last frame to close yields the result.
 */
#include "bridge/generic.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kst::bridge {
namespace {

// A container being rebuilt: its source, its children in the order they
// are to be taken (members already sorted by key), and what is done so far.
struct Frame {
  const js::Value* src;
  std::vector<std::pair<std::string_view, const js::Value*>> children;
  size_t next = 0;
  std::vector<std::pair<std::string, js::Value>> members;
  js::Array items;
};

bool IsContainer(const js::Value& v) {
  // An object that tests false is a leaf, so Open never asks it for entries.
  return (v.IsObject() && v.AsObject()) || v.IsArray();
}

js::Value Leaf(const js::Value& v) { return v.IsNull() ? js::Value() : v; }

Frame Open(const js::Value& v) {
  Frame f{&v, {}, 0, {}, {}};
  if (v.IsArray()) {
    for (const js::Value& item : v.AsArray())
      f.children.emplace_back("", &item);
    f.items.reserve(f.children.size());
    return f;
  }
  for (const auto& [key, item] : v.AsObject().Entries()) {
    f.children.emplace_back(key, &item);
  }
  // Arrays have returned by now, so their order stays.
  std::ranges::sort(f.children, {}, [](const auto& c) { return c.first; });
  f.members.reserve(f.children.size());
  return f;
}

js::Value Close(Frame& f) {
  if (f.src->IsArray()) return js::Value(std::move(f.items));
  return js::Value(js::Object::FromMembers(f.members));
}

void Add(Frame& f, std::string_view key, js::Value v) {
  if (f.src->IsArray()) {
    f.items.push_back(std::move(v));
  } else {
    f.members.emplace_back(std::string(key), std::move(v));
  }
}

}  // namespace

js::Value Generic(const js::Value& v) {
  if (!IsContainer(v)) return Leaf(v);
  std::vector<Frame> stack;
  stack.push_back(Open(v));
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const auto [key, child] = top.children[top.next++];
      if (IsContainer(*child)) {
        // This may move the frames and leave `top` dangling, so the loop goes round and takes it
        // afresh.
        stack.push_back(Open(*child));
      } else {
        Add(top, key, Leaf(*child));
      }
      continue;
    }
    js::Value done = Close(top);
    stack.pop_back();
    if (stack.empty()) return done;
    Frame& parent = stack.back();
    // `next` was advanced when the child was opened: at 1, the closed child is children[0].
    Add(parent, parent.children[parent.next - 1].first, std::move(done));
  }
}

}  // namespace kst::bridge
