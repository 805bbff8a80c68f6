/*
 * Wraps small C++ functions as exports, calls them with JSON argument texts and compares what
 * comes back as text. Call() folds the outcomes of an export (an error, undefined or a value) into
 * one string, so that a single comparison covers both success and failure. Target, Marked and Spot
 * are sample types that take the record and own-form paths through decoding and encoding. The last
 * test covers the untyped side: raw exports, the argument helpers and the module table.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/adapter.h"
#include "bridge/registry.h"
#include "js/json.h"

namespace kst::bridge {
namespace {

using Texts = std::vector<std::string>;

// The order in Fields() is the order of the members in the encoded text, so the expected strings
// below depend on it.
struct Target {
  std::string url;
  int tab = 0;
  std::vector<std::string> ids;
  std::optional<double> scale;
  static auto Fields() {
    return std::tuple{Field("url", &Target::url), Field("tab", &Target::tab),
                      Field("ids", &Target::ids),
                      Field("scale", &Target::scale)};
  }
};

// Calls export `e` with the argument texts; its value as JSON, or
// "error: <message>".
std::string Call(const Export& e, const Texts& args) {
  auto r = e.fn(args);
  if (!r) return "error: " + r.error().message();
  // The bare word cannot be confused with a string result, which Stringify puts in quotes.
  if (r->IsUndefined()) return "undefined";
  return js::Stringify(*r);
}

TEST(FnTest, ArgumentCountsAndDecodingErrors) {
  int calls = 0;
  // The counter is captured by reference: the adapter calls its function as const, and a const
  // lambda may still change what a reference points to.
  Export join = Fn([&calls](std::string a, int b) {
    ++calls;
    return a + ":" + std::to_string(b);
  });
  struct Case {
    Texts args;
    std::string want;
  };
  // 4294967296 is 2^32, which would wrap to 0 in 32 bits, so that row shows that the range is
  // checked before the cast. The last row asks the parser for its message instead of repeating its
  // wording here.
  const Case cases[] = {
      {{R"("x")", "2"}, R"("x:2")"},
      {{R"("x")"}, R"("x:0")"},                       // missing: zero value
      {{R"("x")", "2", R"("ignored")"}, R"("x:2")"},  // extra: ignored
      {{}, R"(":0")"},
      {{"null", "null"}, R"(":0")"},  // null leaves the zero value
      {{"5", "2"}, "error: argument 1: cannot unmarshal number into string"},
      {{R"("x")", "1.5"},
       "error: argument 2: cannot unmarshal number 1.5 into int32"},
      {{R"("x")", "4294967296"},
       "error: argument 2: cannot unmarshal number 4294967296 into int32"},
      {{R"("x")", R"("2")"},
       "error: argument 2: cannot unmarshal string into int32"},
      {{R"("x")", "{"},
       "error: argument 2: " + js::Parse("{").error().message()},
  };
  int want_calls = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Call(join, c.args), c.want) << js::Stringify(js::Value(c.args));
    // Just the rows that decode raise the expected count, so it ends at 5 after the ten rows.
    if (!c.want.starts_with("error:")) ++want_calls;
    EXPECT_EQ(calls, want_calls) << "a failed decoding must not call f";
  }
}

TEST(FnTest, RecordsMapsAndDynamicValues) {
  Export target = Fn([](const Target& t) { return t; });
  // "URL" and "Tab" find their fields without regard to case, "other" has no field and is dropped,
  // and the absent scale stays an empty optional, written as null.
  EXPECT_EQ(Call(target, {R"({"URL":"u","Tab":3,"ids":["a"],"other":1})"}),
            R"({"url":"u","tab":3,"ids":["a"],"scale":null})");
  // An exact match wins over a case-insensitive one.
  EXPECT_EQ(Call(target, {R"({"Url":"fold","url":"exact"})"}),
            R"({"url":"exact","tab":0,"ids":[],"scale":null})");
  EXPECT_EQ(Call(target, {R"({"ids":["a",2]})"}),
            "error: argument 1: ids[1]: cannot unmarshal number into string");
  EXPECT_EQ(Call(target, {R"({"scale":1.5})"}),
            R"({"url":"","tab":0,"ids":[],"scale":1.5})");
  EXPECT_EQ(Call(target, {"[]"}),
            "error: argument 1: cannot unmarshal array into object");

  Export counts = Fn([](std::map<std::string, int> m) { return m; });
  EXPECT_EQ(Call(counts, {R"({"b":2,"a":1})"}), R"({"a":1,"b":2})");

  // The generic value reads objects as unordered maps and null as
  // undefined, at every level: keys come back byte-sorted (index keys
  // first), a null member is left out, a null element stays null.
  Export kind = Fn([](js::Value v) {
    return v.IsUndefined() ? std::string("undefined") : js::Stringify(v);
  });
  // The quotes show that the function ran and returned the word as a string; an undefined result
  // would come back from Call() without them.
  EXPECT_EQ(Call(kind, {"null"}), R"("undefined")");
  struct Generic {
    std::string in, want;
  };
  // In the third row the index keys come first in numeric order, 9 before 10; the rest follow by
  // byte, capitals before small letters and the multi-byte é last.
  const Generic generic[] = {
      {R"({"z":1,"a":[1,null],"n":null})", R"({"a":[1,null],"z":1})"},
      {R"([{"b":{"d":1,"c":2},"a":0},"x"])",
       R"([{"a":0,"b":{"c":2,"d":1}},"x"])"},
      {R"({"b":1,"B":2,"10":3,"9":4,"é":5,"a":6})",
       R"({"9":4,"10":3,"B":2,"a":6,"b":1,"é":5})"},
      {"[[[]],{}]", "[[[]],{}]"},
      {R"("text")", R"("text")"},
  };
  for (const auto& g : generic) {
    // Goes round Call(), which would quote and escape the returned text a second time.
    auto got = kind.fn(Texts{g.in});
    ASSERT_TRUE(got.has_value()) << g.in;
    EXPECT_EQ(js::Str(*got), g.want) << g.in;
  }
  // Inside records and lists too; the same objects in a js::Object keep
  // the document's order.
  Export nested = Fn([](std::vector<js::Value> list, js::Object o) {
    // Each list element is a js::Value and gets its keys sorted, while the js::Object parameter
    // takes the parsed object as it is, so "d" stays before "c".
    return js::Stringify(js::Value(js::Array(list.begin(), list.end()))) +
           js::Stringify(js::Value(o));
  });
  auto both = nested.fn(Texts{R"([{"b":1,"a":2}])", R"({"b":{"d":1,"c":2}})"});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(js::Str(*both), R"([{"a":2,"b":1}]{"b":{"d":1,"c":2}})");
  // Deep nesting is walked without recursion.
  std::string deep(9000, '[');
  deep += std::string(9000, ']');
  auto deep_got = kind.fn(Texts{deep});
  ASSERT_TRUE(deep_got.has_value());
  EXPECT_EQ(js::Str(*deep_got), deep);

  Export object = Fn([](js::Object o) {
    // A null argument arrives as a null reference, not as an empty object, so it is tested before
    // Keys() is called.
    return o ? js::Value(o.Keys()) : js::Value("null reference");
  });
  EXPECT_EQ(Call(object, {R"({"z":1,"a":2})"}), R"(["z","a"])");
  EXPECT_EQ(Call(object, {"null"}), R"("null reference")");
  EXPECT_EQ(Call(object, {"1"}),
            "error: argument 1: cannot unmarshal number into object");

  Export view = Fn([](std::string_view s) { return std::string(s) + "!"; });
  EXPECT_EQ(Call(view, {R"("hi")"}), R"("hi!")");
}

// A type with a JSON form of its own: a point written as "x,y".
struct Spot {
  int x = 0, y = 0;
  js::Value ToValue() const {
    return js::Value(std::to_string(x) + "," + std::to_string(y));
  }
  // An empty return means success. Decode puts the path before any other text, which gives "at:
  // not a spot" for a field named "at".
  static std::string FromValue(const js::Value& v, Spot& out) {
    if (!v.IsString() || v.AsString().find(',') == std::string::npos) {
      return "not a spot";
    }
    // stoi stops at the comma, so "5,6" gives x = 5 here, and the text after the comma gives y =
    // 6.
    out.x = std::stoi(v.AsString());
    out.y = std::stoi(v.AsString().substr(v.AsString().find(',') + 1));
    return {};
  }
};

struct Marked {
  std::string role;
  std::vector<std::string> tags;
  std::optional<Spot> at;
  int count = 0;
  std::string kept;
  static auto Fields() {
    return std::tuple{Field("role", &Marked::role, Omit::kEmpty),
                      Field("tags", &Marked::tags, Omit::kEmpty),
                      Field("at", &Marked::at, Omit::kEmpty),
                      Field("count", &Marked::count),
                      Field("kept", &Marked::kept)};
  }
};

TEST(DecodeTest, OmittedFieldsOwnFormsAndReadingOn) {
  Marked m;
  // count and kept are written although they are empty, because Field() defaults to Omit::kNever.
  EXPECT_EQ(js::Stringify(Encode(m)), R"({"count":0,"kept":""})");
  m.role = "button";
  m.tags = {"a"};
  m.at = Spot{3, 4};
  EXPECT_EQ(js::Stringify(Encode(m)),
            R"({"role":"button","tags":["a"],"at":"3,4","count":0,"kept":""})");

  Marked back;
  auto v = js::Parse(R"({"at":"5,6","count":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Decode(*v, back), "");
  ASSERT_TRUE(back.at);
  EXPECT_EQ(back.at->y, 6);

  // A member of the wrong shape stops plain reading at once; DecodeAll
  // reads on past it and still names the first fault.
  v = js::Parse(R"({"at":7,"count":"x","kept":"yes","tags":["t",1,"u"]})");
  ASSERT_TRUE(v);
  Marked strict;
  // Members are read in document order, so the bad "at" ends the call before "kept" is reached.
  EXPECT_EQ(Decode(*v, strict), "at: not a spot");
  EXPECT_EQ(strict.kept, "");
  Marked lenient;
  EXPECT_EQ(DecodeAll(*v, lenient), "at: not a spot");
  EXPECT_EQ(lenient.kept, "yes");
  EXPECT_EQ(lenient.count, 0);
  // The list is sized to 3 before its elements are read, so the unreadable one stays as empty text
  // and "u" keeps its index.
  EXPECT_EQ(lenient.tags, (std::vector<std::string>{"t", "", "u"}));
}

Status Check(bool ok) {
  if (!ok) return Fail("not ok");
  return {};
}
Result<int> Twice(int x) {
  if (x < 0) return Fail("negative");
  return 2 * x;
}

TEST(FnTest, Results) {
  int seen = 0;
  EXPECT_EQ(Call(Fn([&seen](int x) { seen = x; }), {"7"}), "undefined");
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(Call(Fn(Check), {"true"}), "undefined");
  // The function's own error passes through without an "argument 1:" prefix, which is added just
  // for decoding failures.
  EXPECT_EQ(Call(Fn(Check), {"false"}), "error: not ok");
  EXPECT_EQ(Call(Fn(Twice), {"4"}), "8");
  EXPECT_EQ(Call(Fn(Twice), {"-1"}), "error: negative");
  // An empty optional is a value and encodes as null, unlike the undefined of a void function.
  EXPECT_EQ(Call(Fn([] { return std::optional<int>(); }), {}), "null");
  EXPECT_EQ(Call(Fn([] { return std::vector<int>{1, 2}; }), {}), "[1,2]");
}

TEST(RegistryTest, ExportsArgsAndRegistration) {
  Export v = Value("text");
  EXPECT_EQ(v.kind, "value");
  EXPECT_EQ(v.value, js::Value("text"));
  Export raw = Raw([](Args args) -> Result<js::Value> {
    return js::Value(std::string(Arg(args, 0)) + "|" +
                     std::string(Arg(args, 3)));
  });
  EXPECT_EQ(raw.kind, "fn");
  EXPECT_FALSE(raw.async);
  // A raw function sees the argument text unparsed, with its inner space kept, and Arg() gives
  // "null" for the missing position 3.
  EXPECT_EQ(Call(raw, {"[1, 2]"}), R"("[1, 2]|null")");
  Export later = Async(raw);
  EXPECT_TRUE(later.async);
  EXPECT_EQ(later.kind, "fn");

  const Texts args = {"null", R"({"b":1,"a":2})", "{oops"};
  EXPECT_TRUE(JS(args, 0).IsUndefined());  // null
  EXPECT_TRUE(JS(args, 2).IsUndefined());  // does not parse
  EXPECT_TRUE(JS(args, 5).IsUndefined());  // missing
  js::Value o = JS(args, 1);
  ASSERT_TRUE(o.IsObject());
  // JS() keeps the document's key order, whereas a js::Value parameter of a typed function would
  // see "a" first.
  EXPECT_EQ(o.AsObject().Keys(), (std::vector<std::string>{"b", "a"}));

  Register("test.js", {{"a", Value(1)}, {"b", Value(2)}});
  // Registering the same name again replaces the whole module: "a" and "b" are gone, and just "c"
  // remains.
  Register("test.js", {{"c", Value(3)}});
  const Module& m = Modules().at("test.js");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("c").value, js::Value(3));
}

}  // namespace
}  // namespace kst::bridge
