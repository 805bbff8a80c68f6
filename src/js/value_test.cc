#include "js/value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "js/json.h"

namespace kst::js {
namespace {

using Keys = std::vector<std::string>;

TEST(ObjectTest, KeysFollowPropertyOrder) {
  struct Case {
    std::vector<std::string> inserted;
    Keys want;
  };
  const Case cases[] = {
      {{"b", "a", "10", "2", "x1"}, {"2", "10", "b", "a", "x1"}},
      {{"b", "a", "1", "0"}, {"0", "1", "b", "a"}},
      // Not index keys: they stay in insertion order after the index keys.
      {{"01", "-1", "4294967295", "", "4294967294", "10", "1.0", "+1", " 1",
        "10000000000"},
       {"10", "4294967294", "01", "-1", "4294967295", "", "1.0", "+1", " 1",
        "10000000000"}},
  };
  for (const auto& c : cases) {
    Object o = NewObject();
    for (const auto& k : c.inserted) o.Set(k, 1);
    EXPECT_EQ(o.Keys(), c.want);
    EXPECT_EQ(o.Clone().Keys(), c.want);
  }
}

TEST(ObjectTest, SetKeepsPlaceAndDeleteMovesToEnd) {
  Object o = NewObject("b", 1, "a", 2, "1", 3, "0", 4);
  o.Set("b", 5);
  EXPECT_EQ(o.Keys(), (Keys{"0", "1", "b", "a"}));
  EXPECT_EQ(o.Get("b"), Value(5));

  Object p = NewObject("a", 1, "b", 2);
  p.Delete("nosuch");
  p.Delete("a");
  p.Set("a", 3);
  EXPECT_EQ(p.Keys(), (Keys{"b", "a"}));

  // NewObject: a repeated key keeps its first place, a last lone key is
  // ignored.
  Object q = NewObject("x", 1, "y", 2, "x", 3, "z");
  EXPECT_EQ(q.Keys(), (Keys{"x", "y"}));
  EXPECT_EQ(q.Get("x"), Value(3));
}

TEST(ObjectTest, IndexKeysAreFollowedThroughEveryChange) {
  // Whether property order differs from insertion order is kept as a count
  // of index keys: each way of changing an object must keep it right, and
  // the writer must follow it.
  Object o = NewObject("b", 1, "2", 2);
  EXPECT_TRUE(o.HasIndexKeys());
  o.Set("2", 3);  // replacing a value adds no key
  o.Delete("2");
  EXPECT_FALSE(o.HasIndexKeys());
  EXPECT_EQ(Stringify(o), R"({"b":1})");
  o.Delete("2");
  o.Set("x", 1);
  EXPECT_FALSE(o.HasIndexKeys());
  o.Set("10", 4);
  o.Set("3", 5);
  EXPECT_EQ(Stringify(o), R"({"3":5,"10":4,"b":1,"x":1})");
  o.Delete("10");
  EXPECT_TRUE(o.HasIndexKeys());

  Object copy = o.Clone();
  EXPECT_TRUE(copy.HasIndexKeys());
  copy.Delete("3");
  EXPECT_FALSE(copy.HasIndexKeys());
  EXPECT_TRUE(o.HasIndexKeys());

  EXPECT_EQ(o.UnmarshalJSON(R"({"y":1,"z":2})"), "");
  EXPECT_FALSE(o.HasIndexKeys());
  EXPECT_EQ(o.UnmarshalJSON(R"({"y":1,"7":2,"7":3})"), "");
  EXPECT_TRUE(o.HasIndexKeys());
  EXPECT_EQ(Stringify(o), R"({"7":3,"y":1})");
  o.Delete("7");
  EXPECT_FALSE(o.HasIndexKeys());

  std::pair<std::string, Value> members[] = {{"a", 1}, {"0", 2}, {"0", 3}};
  Object made = Object::FromMembers(members);
  EXPECT_EQ(Stringify(made), R"({"0":3,"a":1})");
  made.Delete("0");
  EXPECT_FALSE(made.HasIndexKeys());
  EXPECT_FALSE(Object().HasIndexKeys());
}

TEST(ObjectTest, ManyKeysStayConsistent) {
  // Past a handful of keys lookups go through an index: exercise set,
  // replace and delete across that threshold.
  Object o = NewObject();
  for (int i = 0; i < 100; ++i) o.Set("k" + std::to_string(i), i);
  for (int i = 0; i < 100; i += 2) o.Delete("k" + std::to_string(i));
  for (int i = 1; i < 100; i += 2) o.Set("k" + std::to_string(i), -i);
  ASSERT_EQ(o.Len(), 50);
  for (int i = 0; i < 100; ++i) {
    const std::string k = "k" + std::to_string(i);
    EXPECT_EQ(o.Has(k), i % 2 == 1) << k;
    if (i % 2 == 1) {
      EXPECT_EQ(o.Get(k), Value(-i));
    }
  }
  EXPECT_EQ(o.Keys().front(), "k1");
  EXPECT_EQ(o.Keys().back(), "k99");
}

TEST(ObjectTest, MembersKeepTheirValuesAsTheyOutgrowTheObjectsOwnRoom) {
  // A parsed or cloned object has room for exactly its members; one more
  // moves them all, and deletes move members down. Long texts (not stored
  // inline in the string) show a member moved wrongly.
  auto text = [](int i) { return std::string(40, static_cast<char>('a' + i)); };
  auto parsed = [&] {
    return *ParseObject(R"({"a":")" + text(0) + R"(","b":")" + text(1) +
                        R"(","c":")" + text(2) + R"("})");
  };
  struct Case {
    const char* name;
    std::function<Object()> make;
  };
  const Case cases[] = {
      {"parsed", parsed},
      {"cloned", [&] { return parsed().Clone(); }},
      {"made empty",
       [&] {
         Object o = NewObject();
         for (int i = 0; i < 3; ++i) o.Set(std::string(1, 'a' + i), text(i));
         return o;
       }},
      {"unmarshalled into a null reference",
       [&] {
         Object o;
         EXPECT_EQ(o.UnmarshalJSON(Stringify(parsed())), "");
         return o;
       }},
  };
  for (const auto& c : cases) {
    Object o = c.make();
    Object same = o;
    for (int i = 3; i < 12; ++i) o.Set(std::string(1, 'a' + i), text(i));
    o.Delete("a");
    o.Delete("f");
    o.Set("b", text(20));
    std::string want = "{";
    for (int i = 1; i < 12; ++i) {
      if (i == 5) continue;
      want +=
          fmt::format(R"({}"{}":"{}")", i == 1 ? "" : ",",
                      static_cast<char>('a' + i), i == 1 ? text(20) : text(i));
    }
    want += "}";
    EXPECT_EQ(Stringify(same), want) << c.name;
    EXPECT_EQ(same.Get("k"), Value(text(10))) << c.name;
    // Assigned itself, by copy and by move, it keeps the object.
    Object& itself = same;
    same = itself;
    same = std::move(itself);
    EXPECT_EQ(Stringify(o), want) << c.name;
    EXPECT_EQ(Stringify(same), want) << c.name;
  }
}

TEST(ObjectTest, SetTakesAKeyThatLiesInTheSameObject) {
  // A parsed object has room for exactly its members, so the next one
  // moves them all: a key read from one of them must be read first.
  struct Case {
    std::string doc;
    std::function<std::string_view(const Object&)> key;
    std::string want;
  };
  const std::string long_text(40, 'z');
  const Case cases[] = {
      {R"({"a":"zz","b":1})",
       [](const Object& o) -> std::string_view {
         return o.Get("a").AsString();
       },
       R"({"a":"zz","b":1,"zz":2})"},
      {R"({"a":")" + long_text + R"(","b":1})",
       [](const Object& o) -> std::string_view {
         return o.Get("a").AsString();
       },
       R"({"a":")" + long_text + R"(","b":1,")" + long_text + R"(":2})"},
      // Part of a name.
      {R"({"zz":1})",
       [](const Object& o) {
         return std::string_view(o.Entries()[0].first).substr(1);
       },
       R"({"zz":1,"z":2})"},
  };
  for (const Case& c : cases) {
    Object o = *ParseObject(c.doc);
    o.Set(c.key(o), 2);
    EXPECT_EQ(Stringify(o), c.want) << c.doc;
  }
  // An object made empty has room for a few: the one past them moves too.
  Object o = NewObject("a", "zz", "b", 1, "c", 2, "d", 3);
  o.Set(o.Get("a").AsString(), 4);
  EXPECT_EQ(Stringify(o), R"({"a":"zz","b":1,"c":2,"d":3,"zz":4})");
}

// Take removes the member it took, whatever the key's text lies in: the
// value taken (which the move empties), the member's own name, or another
// member that moves when it goes.
TEST(ObjectTest, TakeTakesAKeyThatLiesInTheSameObject) {
  struct Case {
    std::string doc;
    std::function<std::string_view(const Object&)> key;
    std::string taken;  // as JSON
    std::string rest;
  };
  auto value_of = [](std::string k) {
    return [k](const Object& o) -> std::string_view {
      return o.Get(k).AsString();
    };
  };
  const std::string long_text(40, 'z');
  std::string many = "{";
  for (int i = 0; i < 9; ++i) many += fmt::format(R"("k{}":{},)", i, i);
  const Case cases[] = {
      {R"({"k":"k","b":1})", value_of("k"), R"("k")", R"({"b":1})"},
      {R"({")" + long_text + R"(":")" + long_text + R"(","b":1})",
       value_of(long_text), R"(")" + long_text + R"(")", R"({"b":1})"},
      // Past the few members searched one by one, through the index.
      {many + R"("k9":"k9"})", value_of("k9"), R"("k9")",
       many.substr(0, many.size() - 1) + "}"},
      {R"({"a":1,"b":2})",
       [](const Object& o) -> std::string_view { return o.Entries()[0].first; },
       "1", R"({"b":2})"},
      {R"({"b":1,"a":"b"})", value_of("a"), "1", R"({"a":"b"})"},
  };
  for (const Case& c : cases) {
    Object o = *ParseObject(c.doc);
    const Value taken = o.Take(c.key(o));
    EXPECT_EQ(Stringify(taken), c.taken) << c.doc;
    EXPECT_EQ(Stringify(o), c.rest) << c.doc;
  }
}

TEST(ObjectTest, NullReferenceAndUndefinedMembers) {
  Object none;
  EXPECT_TRUE(none.Get("a").IsUndefined());
  EXPECT_FALSE(none.Has("a"));
  EXPECT_EQ(none.Len(), 0);
  EXPECT_TRUE(none.Keys().empty());
  none.Delete("a");
  EXPECT_EQ(none.Clone().Len(), 0);
  EXPECT_FALSE(none.Clone().IsNull());

  Object o = NewObject("u", undefined);
  EXPECT_EQ(o.Len(), 1);
  EXPECT_TRUE(o.Has("u"));
  EXPECT_EQ(o.Keys(), (Keys{"u"}));
}

TEST(ObjectTest, SharedAndCloned) {
  Object a = NewObject("x", NewObject("y", 1));
  Object shared = a;
  Object copy = a.Clone();
  shared.Set("z", 2);
  EXPECT_TRUE(a.Has("z"));
  EXPECT_FALSE(copy.Has("z"));
  // The clone is shallow: inner objects are shared.
  Obj(copy.Get("x")).Set("w", 3);
  EXPECT_TRUE(Obj(a.Get("x")).Has("w"));
}

TEST(ObjectTest, TakeMovesAMemberOut) {
  Object o = NewObject("a", 1, "png", std::string(4096, 'A'), "b", 2);
  const char* text = o.Get("png").AsString().data();
  const Value taken = o.Take("png");
  // The same bytes, not a copy of them.
  EXPECT_EQ(taken.AsString().data(), text);
  EXPECT_EQ(taken.AsString().size(), 4096u);
  EXPECT_EQ(o.Keys(), (Keys{"a", "b"}));
  EXPECT_TRUE(o.Take("png").IsUndefined());
  EXPECT_TRUE(Object().Take("a").IsUndefined());
  // An index key taken leaves property order as insertion order again.
  Object indexed = NewObject("x", 1, "0", 2);
  EXPECT_EQ(indexed.Take("0"), Value(2));
  EXPECT_FALSE(indexed.HasIndexKeys());
}

TEST(ObjectTest, UnsharedOnlyWhileOneReferenceHoldsIt) {
  Object o = NewObject();
  EXPECT_TRUE(o.Unshared());
  {
    const Object other = o;
    EXPECT_FALSE(o.Unshared());
    const Value held(other);
    EXPECT_FALSE(o.Unshared());
  }
  EXPECT_TRUE(o.Unshared());
  EXPECT_FALSE(Object().Unshared());
}

// An array in a Value changes only by being assigned anew, so no copy of
// it, taken before or after, sees the change, and an array given itself
// holds what it was, not a loop back to itself.
TEST(ValueTest, ArraysAreValues) {
  Value a = Array{1, 2};
  Value b = a;
  Array grown = b.AsArray();
  grown.push_back(3);
  b = grown;
  EXPECT_EQ(Stringify(a), "[1,2]");
  EXPECT_EQ(Stringify(b), "[1,2,3]");
  grown.push_back(4);  // the Array of one's own is not b's
  EXPECT_EQ(Stringify(b), "[1,2,3]");
  EXPECT_TRUE(Arr(Value("x")).empty());

  // A copy taken after a change keeps what it saw when a later one is made.
  Value one = Array{1};
  Value copy = one;
  Array more = one.AsArray();
  more.push_back(2);
  one = more;
  EXPECT_EQ(Stringify(copy), "[1]");
  EXPECT_EQ(Stringify(one), "[1,2]");

  // Given itself, an array holds a copy of what it was.
  Value self = Array{1};
  Array with_self = self.AsArray();
  with_self.push_back(self);
  self = with_self;
  EXPECT_EQ(Stringify(self), "[1,[1]]");
}

// An Array answers as a vector of its elements would, through every change
// that moves them: growing, inserting, erasing, resizing.
TEST(ValueTest, ArraysChangeAsVectorsDo) {
  auto texts = [](const Array& a) {
    std::vector<std::string> out;
    for (const Value& v : a) out.push_back(Str(v));
    return out;
  };
  auto long_text = [](int i) { return fmt::format("{:0>40}", i); };

  Array a;
  EXPECT_TRUE(a.empty());
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    a.push_back(long_text(i));  // strings whose text moves with them
    want.push_back(long_text(i));
  }
  EXPECT_EQ(texts(a), want);

  // An element appended to its own array while that array must grow.
  Array self{"first"};
  for (int i = 0; i < 6; ++i) self.push_back(self[0]);
  self.emplace_back(self.back());
  EXPECT_EQ(self.size(), 8u);
  for (const Value& v : self) EXPECT_EQ(v, Value("first"));

  struct Step {
    const char* name;
    std::function<void(Array&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {
      {"insert at the front",
       [](Array& x) { x.insert(x.begin(), "z"); },
       {"z", "a", "b", "c"}},
      {"insert in the middle",
       [](Array& x) { x.insert(x.begin() + 2, "z"); },
       {"a", "b", "z", "c"}},
      {"insert a range at the end",
       [](Array& x) {
         const std::vector<Value> more = {"y", "z"};
         x.insert(x.end(), more.begin(), more.end());
       },
       {"a", "b", "c", "y", "z"}},
      {"erase one", [](Array& x) { x.erase(x.begin() + 1); }, {"a", "c"}},
      {"erase a range",
       [](Array& x) { x.erase(x.begin(), x.begin() + 2); },
       {"c"}},
      {"erase nothing",
       [](Array& x) { x.erase(x.end(), x.end()); },
       {"a", "b", "c"}},
      {"erase_if",
       [](Array& x) { erase_if(x, [](auto& v) { return v == Value("b"); }); },
       {"a", "c"}},
      {"resize down", [](Array& x) { x.resize(1); }, {"a"}},
      {"resize up",
       [](Array& x) { x.resize(5); },
       {"a", "b", "c", "undefined", "undefined"}},
      {"resize up with an element",
       [](Array& x) { x.resize(5, x[1]); },
       {"a", "b", "c", "b", "b"}},
      {"pop_back", [](Array& x) { x.pop_back(); }, {"a", "b"}},
      {"clear", [](Array& x) { x.clear(); }, {}},
      {"reserve", [](Array& x) { x.reserve(1000); }, {"a", "b", "c"}},
      {"sort",
       [](Array& x) {
         std::ranges::sort(
             x, [](const Value& l, const Value& r) { return Str(l) > Str(r); });
       },
       {"c", "b", "a"}},
      {"assign a copy",
       [](Array& x) { x = Array(x.rbegin(), x.rend()); },
       {"c", "b", "a"}},
  };
  for (const Step& step : steps) {
    Array x{"a", "b", "c"};
    step.change(x);
    EXPECT_EQ(texts(x), step.want) << step.name;
  }

  Array sized(3);
  EXPECT_EQ(sized.size(), 3u);
  EXPECT_TRUE(sized[2].IsUndefined());
  EXPECT_EQ(Array(2, Value("x")), (Array{"x", "x"}));
  EXPECT_NE((Array{1, 2}), (Array{1, 3}));
  EXPECT_THROW((void)sized.at(3), std::out_of_range);

  // A copy of an Array is its own; a copy of a Value shares until changed.
  Array original{NewObject("n", 1), "s"};
  Array copy = original;
  copy.push_back(3);
  EXPECT_EQ(original.size(), 2u);
  Value held = std::move(original);
  Value shared = held;
  EXPECT_EQ(held.AsArray().data(), shared.AsArray().data());
  Array changed = shared.AsArray();
  changed[1] = "changed";
  shared = changed;
  EXPECT_EQ(held.AsArray()[1], Value("s"));
  EXPECT_EQ(shared.AsArray()[1], Value("changed"));
  // The elements' own objects are shared by both copies, as a vector's
  // copy of references would be.
  EXPECT_TRUE(
      held.AsArray()[0].AsObject().SameAs(shared.AsArray()[0].AsObject()));

  // A Value moved from still reads as an array, empty.
  Value moved = std::move(held);
  EXPECT_TRUE(held.IsArray());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(held.AsArray().empty());
  EXPECT_EQ(moved.AsArray().size(), 2u);
}

// A value assigned a part of itself, as a walk down a tree does (`cur =
// part of cur`), copies the part before it lets go of what held it. Each
// whole below is held by nothing but the value assigned, so letting go
// first would free the part under the copy (AddressSanitizer reports it;
// elsewhere the copy reads what the memory holds next).
TEST(ValueTest, AssignedAPartOfItself) {
  struct Case {
    std::string whole;
    std::vector<std::string> path;  // member names, or element numbers
    std::string want;
  };
  const std::string long_text(64, 's');
  const Case cases[] = {
      {R"({"a":[1,2,3]})", {"a"}, "[1,2,3]"},
      {R"({"a":{"b":1},"c":2})", {"a"}, R"({"b":1})"},
      {R"({"s":")" + long_text + R"("})", {"s"}, R"(")" + long_text + R"(")"},
      {R"({"n":5})", {"n"}, "5"},
      {R"([{"x":[1,2]},2])", {"0"}, R"({"x":[1,2]})"},
      {"[[1,2],3]", {"0"}, "[1,2]"},
      {R"([")" + long_text + R"(",1])", {"0"}, R"(")" + long_text + R"(")"},
      // Nested both ways, each step assigned on its own.
      {R"({"a":[{"b":[1,{"c":"deep"}]}]})",
       {"a", "0", "b", "1"},
       R"({"c":"deep"})"},
      {R"([{"a":[[{"b":2}]]}])", {"0", "a", "0"}, R"([{"b":2}])"},
  };
  auto part = [](const Value& v, const std::string& step) -> const Value& {
    return v.IsArray() ? v.AsArray()[std::stoul(step)] : v.AsObject().Get(step);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whole);
    Value cur = *Parse(c.whole);
    for (const std::string& step : c.path) cur = part(cur, step);
    EXPECT_EQ(Stringify(cur), c.want);

    // The same walk in an element of an Array and in a member of an object.
    Array elements{*Parse(c.whole)};
    for (const std::string& step : c.path) {
      elements[0] = part(elements[0], step);
    }
    EXPECT_EQ(Stringify(elements[0]), c.want);
    Object members = NewObject("v", *Parse(c.whole));
    for (const std::string& step : c.path) {
      members.Set("v", part(members.Get("v"), step));
    }
    EXPECT_EQ(Stringify(members.Get("v")), c.want);
  }

  // Assigned itself, moved into itself: it stays as it was.
  Value v = *Parse(R"({"a":[1]})");
  Value* same = &v;
  v = *same;
  v = std::move(*same);
  EXPECT_EQ(Stringify(v), R"({"a":[1]})");
}

// Whether each accessor compiles on a T (an lvalue for T&, a temporary for
// T), and what it gives.
template <class T>
concept EntriesOn = requires(T&& t) { static_cast<T&&>(t).Entries(); };
template <class T>
concept MutableArrayOn =
    requires(T&& t) { static_cast<T&&>(t).MutableArray(); };

// A reference into a temporary does not compile: the accessors either
// refuse a temporary or give a copy of what it holds.
static_assert(EntriesOn<const Object&> && !EntriesOn<Object> &&
              !EntriesOn<const Object>);
// Nothing hands out the array a Value holds for change in place, even on a
// value one may change: a reference kept from it would change copies taken
// later, deciding that no copy holds it would race with another thread's
// copy, and an array could be pushed into itself.
static_assert(!MutableArrayOn<Value&>);
static_assert(
    std::same_as<decltype(std::declval<Value&>().AsArray()), const Array&>);
static_assert(std::same_as<decltype(std::declval<const Object&>().Get("")),
                           const Value&>);
static_assert(std::same_as<decltype(std::declval<Object>().Get("")), Value>);
static_assert(std::same_as<decltype(std::declval<const Value&>().AsObject()),
                           const Object&>);
static_assert(std::same_as<decltype(std::declval<Value>().AsObject()), Object>);
static_assert(std::same_as<decltype(Get(std::declval<const Value&>(), "k")),
                           const Value&>);
static_assert(std::same_as<decltype(Get(std::declval<Value>(), "k")), Value>);
static_assert(std::same_as<decltype(std::declval<const Value&>().AsString()),
                           const std::string&>);
static_assert(
    std::same_as<decltype(std::declval<Value>().AsString()), std::string>);
static_assert(std::same_as<decltype(std::declval<const Value&>().AsArray()),
                           const Array&>);
static_assert(std::same_as<decltype(std::declval<Value>().AsArray()), Array>);
static_assert(
    std::same_as<decltype(Arr(std::declval<const Value&>())), const Array&>);
static_assert(std::same_as<decltype(Arr(std::declval<Value>())), Array>);

TEST(ValueTest, TemporariesGiveCopies) {
  // Each object below is held by nothing but the temporary: what a
  // reference would point into is freed at the end of the statement.
  auto make = [] {
    return NewObject("s", std::string(100, 's'), "o", NewObject("n", 7));
  };
  const Value& s = make().Get("s");
  const Object& o = Value(make()).AsObject();
  const Value& n = Get(Value(make()), "o", "n");
  const std::string& text = make().Get("s").AsString();
  const Array& list = Value(Array{make()}).AsArray();
  EXPECT_EQ(s, Value(std::string(100, 's')));
  EXPECT_EQ(text, std::string(100, 's'));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Get(list[0], "s"), s);
  EXPECT_EQ(o.Get("o").AsObject().Get("n"), Value(7));
  EXPECT_EQ(n, Value(7));
}

// Nesting far beyond what the stack could follow one frame per level: each
// way a value is let go (going out of scope, being assigned over, the last
// holder of an inner object going) must free it without recursing, and
// parts still held elsewhere must survive intact.
TEST(ValueTest, FreeingDeepValuesNeedsLittleStack) {
  constexpr int kDepth = 1'000'000;
  Value kept;
  auto deep = [&kept](bool keep_middle) {
    Value v = "leaf";
    for (int i = 0; i < kDepth; ++i) {
      if (i % 2 == 0) {
        Array a;
        a.push_back(std::move(v));
        a.push_back(i);
        v = Value(std::move(a));
      } else {
        Object o = NewObject("n", i);
        o.Set("in", std::move(v));
        v = o;
      }
      if (keep_middle && i == kDepth / 2) kept = v;
    }
    return v;
  };

  {
    Value scoped = deep(false);
  }
  Value assigned = deep(true);
  assigned = Value("small");
  EXPECT_EQ(assigned, Value("small"));
  // The kept middle still holds its whole chain down to the leaf.
  const Value* at = &kept;
  int levels = 0;
  while (!at->IsString()) {
    at = at->IsArray() ? &at->AsArray()[0] : &at->AsObject().Get("in");
    ++levels;
  }
  EXPECT_EQ(levels, kDepth / 2 + 1);
  EXPECT_EQ(at->AsString(), "leaf");

  Object holder = NewObject();
  holder.Set("v", deep(false));
  holder = Object();
  kept = Value();
}

// A container held on two threads is freed by whichever lets go last,
// after the other's last read of it: nothing of it is touched by the one
// that lets go first. (ThreadSanitizer reports any overlap.)
TEST(ValueTest, SharedContainersAreFreedByTheirLastHolder) {
  for (int round = 0; round < 200; ++round) {
    Array rows;
    for (int i = 0; i < 8; ++i) {
      rows.push_back(NewObject("n", i, "in", Array{NewObject("deep", i)}));
    }
    // Each side's value ends by its destructor, as a message's does.
    auto mine = std::make_unique<Value>(std::move(rows));
    auto theirs = std::make_unique<Value>(*mine);
    std::thread other([v = std::move(theirs)]() mutable {
      double sum = 0;
      for (const Value& row : v->AsArray()) sum += Get(row, "n").AsNumber();
      EXPECT_EQ(sum, 28);
      v.reset();
    });
    double sum = 0;
    for (const Value& row : mine->AsArray()) {
      sum += Get(row, "in").AsArray()[0].AsObject().Get("deep").AsNumber();
    }
    EXPECT_EQ(sum, 28);
    mine.reset();
    other.join();
  }
}

TEST(ValueTest, PathGet) {
  Value v = NewObject("a", NewObject("b", "deep"), "s", "text");
  EXPECT_EQ(Get(v, "a", "b"), Value("deep"));
  EXPECT_TRUE(Get(v, "s", "b").IsUndefined());
  EXPECT_TRUE(Get(v, "nosuch", "b").IsUndefined());
  EXPECT_EQ(Get(v), v);
  EXPECT_TRUE(Get(Value(Object()), "a").IsUndefined());
}

TEST(ValueTest, TruthyAndOr) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value v;
    bool want;
  };
  const Case cases[] = {
      {undefined, false}, {null, false}, {false, false},  {true, true},
      {0.0, false},       {-0.0, false}, {nan, false},    {1, true},
      {"", false},        {"0", true},   {Array{}, true}, {NewObject(), true},
      {Object(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truthy(c.v), c.want) << Str(c.v);
  }
  EXPECT_EQ(Or(0, "", "x"), Value("x"));
  EXPECT_EQ(Or(0, ""), Value(""));
  EXPECT_EQ(Or(false), Value(false));
  EXPECT_TRUE(Nullish(undefined) && Nullish(null) && !Nullish(0));
}

TEST(ValueTest, Str) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {undefined, "undefined"},
      {null, "null"},
      {true, "true"},
      {NewObject("a", 1), "[object Object]"},
      {Object(), "[object Object]"},
      {Array{1, null, Array{2, undefined}, "x"}, "1,,2,,x"},
      {1.5, "1.5"},
      {int64_t{42}, "42"},
      {"text", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.v), c.want);
}

TEST(ValueTest, Number) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    double want;  // NaN means "want NaN"
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {" 12 ", 12},       {"", 0},           {" \xc2\xa0", 0},
      {"12px", nan},      {"1e400", inf},    {"-1e400", -inf},
      {"1e-400", 0},      {"Infinity", inf}, {"-inf", -inf},
      {"+INFINITY", inf}, {"nan", nan},      {"0x10", nan},
      {"0x1p4", 16},      {"0x1_0p0", 16},   {"0x_1p0", nan},
      {"1_0", nan},       {".5", 0.5},       {"5.", 5},
      {"+3e2", 300},      {"-.5e-1", -0.05}, {"1e", nan},
      {".", nan},         {"1 2", nan},      {true, 1},
      {false, 0},         {undefined, nan},  {null, 0},
      {2.5, 2.5},         {Array{}, nan},    {NewObject(), nan},
  };
  for (const auto& c : cases) {
    const double got = Number(c.v);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << Str(c.v) << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << Str(c.v);
    }
  }
}

TEST(ValueTest, NativeForms) {
  Value list = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(list, Value(Array{"a", "b"}));
  std::unordered_map<std::string, Value> m{
      {"b", 1}, {"a", 2}, {"10", 3}, {"9", 4}};
  EXPECT_EQ(Obj(Value(m)).Keys(), (Keys{"9", "10", "a", "b"}));
}

}  // namespace
}  // namespace kst::js
