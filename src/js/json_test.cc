#include "js/json.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "js/number.h"
#include "testkit/skip.h"

namespace kst::js {
namespace {

std::string Roundtrip(std::string_view text) {
  auto v = Parse(text);
  if (!v) return "error: " + v.error().message();
  return Stringify(*v);
}

TEST(ParseTest, AcceptsAndNormalises) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      // Repeated names in small objects, whether or not they look alike
      // at a glance (length and end bytes) to names before them.
      {R"({"ab":1,"ba":2,"ab":3,"ab":4})", R"({"ab":4,"ba":2})"},
      {R"({"axb":1,"ayb":2,"azb":3,"ayb":4})", R"({"axb":1,"ayb":4,"azb":3})"},
      {R"({"":1,"x":2,"":3})", R"({"":3,"x":2})"},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,)"
       R"("k":11,"l":12,"m":13,"n":14,"o":15,"a":16})",
       R"({"a":16,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,)"
       R"("k":11,"l":12,"m":13,"n":14,"o":15})"},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,)"
       R"("k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"p":17})",
       R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,)"
       R"("k":11,"l":12,"m":13,"n":14,"o":15,"p":17})"},
      // Numbers read directly and through the general conversion alike.
      {"[0.1, 1e22, 1e23, 9007199254740993, 12345678901234567, 0.000001, "
       "123.456e-5, 5e-324, 1.7976931348623157e308, -0.0, 0e99999999999]",
       "[0.1,1e+22,1e+23,9007199254740992,12345678901234568,0.000001,"
       "0.00123456,5e-324,1.7976931348623157e+308,0,0]"},
      {R"({"10":1,"x":2,"2":3})", R"({"2":3,"10":1,"x":2})"},
      {"1e400", "null"},  // Infinity, written as null
      {"-1e400", "null"},
      {"1e-400", "0"},
      {"-0", "0"},
      {"[1.5, -2e3, 0.1, 12345678901234567890]",
       "[1.5,-2000,0.1,12345678901234567000]"},
      {" \t\r\n{\"a\" : [ true , false , null ] }\n",
       R"({"a":[true,false,null]})"},
      {"\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
       "\"\xc3\xa9\xf0\x9f\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\""},
      // Unpaired escaped surrogates and invalid bytes become U+FFFD.
      {"\"\\ud800x\\udc00\"", "\"\xef\xbf\xbdx\xef\xbf\xbd\""},
      {"\"\\ud800\\u0041\"",
       "\"\xef\xbf\xbd"
       "A\""},
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      // What follows the value is ignored unless it starts a new token.
      {"{\"a\":1},", R"({"a":1})"},
      {"{\"a\":1}}", R"({"a":1})"},
      {"{\"a\":1}x", R"({"a":1})"},
      {"{\"a\":1} tru", R"({"a":1})"},
      {"{\"a\":1} \"open", R"({"a":1})"},
      {"{\"a\":1} -x", R"({"a":1})"},   // "-" alone is no number
      {"{\"a\":1} 1.x", R"({"a":1})"},  // nor is "1."
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Roundtrip(c.in), c.want) << c.in;
}

TEST(ParseTest, Rejects) {
  struct Case {
    std::string in, error_part;
  };
  const Case cases[] = {
      {"", "end of JSON input at offset 0"},
      {"   ", "end of JSON input at offset 3"},
      {"{\"a\":1} 2", "unexpected data after JSON"},
      {"1 \"x\"", "unexpected data after JSON"},
      {"{} true", "unexpected data after JSON"},
      {"{} {", "unexpected data after JSON"},
      {"[] [", "unexpected data after JSON"},
      // A number or literal glued to what follows is still a token.
      {"{\"a\":1} 12x", "unexpected data after JSON"},
      {"{\"a\":1} truex", "unexpected data after JSON"},
      {"{\"a\":1} nullx", "unexpected data after JSON"},
      {"{\"a\":1} 01", "unexpected data after JSON"},
      {"{\"a\":1} 1.5.3", "unexpected data after JSON"},
      {"1 12x", "unexpected data after JSON"},
      {"[1,]", "invalid character ']' at offset 3"},
      {"{\"a\" 1}", "invalid character '1' at offset 5"},
      {"01", "unexpected data after JSON"},  // "0" then the token "1"
      {"+1", "invalid character '+'"},
      {".5", "invalid character '.'"},
      {"1.", "end of JSON input"},
      {"1.e5", "invalid character 'e'"},
      {"\"a\tb\"", "invalid byte 0x09 at offset 2"},
      {"\"\\x\"", "invalid character 'x' at offset 2"},
      {"\"\\u12g4\"", "invalid character 'g' at offset 5"},
      {"\"\\ud800\\u12\"", "invalid character '\"' at offset 11"},
      {"[tru]", "invalid character 't'"},
      {"{\"a\":1", "end of JSON input at offset 6"},
      {R"({"a":[1,{"b":[3,{"c":"d")", "end of JSON input"},
      {"'a'", "invalid character '''"},
      {"\xef\xbb\xbf{}", "invalid byte 0xef at offset 0"},
  };
  // What a failed parse left half built is none of the next parse's.
  const std::string next = R"({"k":[1,{"m":"x"}],"n":{}})";
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_NE(v.error().message().find(c.error_part), std::string::npos)
        << c.in << ": " << v.error().message();
    EXPECT_EQ(Roundtrip(next), next) << "after " << c.in;
  }
}

TEST(ParseTest, LongArraysAtAnyPlace) {
  // Long arrays on their own, in an object, after elements of an outer
  // array, and followed by much more input than they hold.
  auto numbers = [](int n, int from = 0) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      if (i) out += ",";
      out += std::to_string(from + i);
    }
    return out + "]";
  };
  const std::string cases[] = {
      numbers(100000),
      R"({"a":)" + numbers(3000) + R"(,"b":)" + numbers(300) + "}",
      "[1," + numbers(3000) + "," + numbers(2) + "]",
      "[" + numbers(300) + "," + numbers(300, 7) + "]",
      numbers(300) + " ",
      numbers(257, 1000000000) + std::string(100000, ' '),
  };
  for (const std::string& c : cases) {
    std::string compact = c;
    while (compact.ends_with(' ')) compact.pop_back();
    EXPECT_EQ(Roundtrip(c), compact) << c.substr(0, 40);
  }
}

TEST(ParseTest, RoomFollowsWhatWasReadAndMemoryRunsOutAsAnError) {
  // Under an address-space limit a little above what the process holds:
  // an array whose short first elements are followed by one long string
  // is read within it (room made for the rest of the input at the length
  // of its first elements would pass the limit many times over), and an
  // array of more elements than the limit can hold fails as an error
  // instead of ending the process.
#if defined(KST_SANITIZED) || !defined(__linux__)
  KST_SKIP_UNDER_SANITIZERS(
      "needs Linux, and a sanitizer's shadow memory does not fit under an "
      "address-space limit");
#else
  constexpr size_t kMiB = size_t{1} << 20;
  std::string short_then_long;
  for (int i = 0; i < 300; ++i) short_then_long += "0,";
  short_then_long =
      "[" + short_then_long + "\"" + std::string(20 * kMiB, 'x') + "\"]";
  // "[0,0,...,0]"
  std::string many(20 * kMiB + 1, ',');
  for (size_t i = 1; i < many.size(); i += 2) many[i] = '0';
  many.front() = '[';
  many.back() = ']';
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's exit status tells the parent what happened.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t used = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{used + 128 * kMiB, used + 128 * kMiB};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    try {
      Result<Value> read = Parse(short_then_long);
      if (!read || read->AsArray().size() != 301) _exit(11);
      read = Value();
      Result<Value> failed = Parse(many);
      if (failed) _exit(12);
      if (failed.error().Find<OutOfMemory>() == nullptr) _exit(13);
      // And the reader works on afterwards.
      if (!Parse("[1,2]")) _exit(14);
    } catch (...) {
      _exit(15);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)));
#endif
}

TEST(ParseTest, RepeatedNamesInLargeObjects) {
  // Past a few members repeated names are found through an index: the rule
  // must not change.
  std::string doc = "{";
  for (int i = 0; i < 40; ++i)
    doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"k3\":\"again\",\"k39\":[{\"k3\":1,\"k3\":2}]}";
  auto v = Parse(doc);
  ASSERT_TRUE(v.has_value());
  const Object& o = v->AsObject();
  EXPECT_EQ(o.Len(), 40);
  EXPECT_EQ(o.Keys()[3], "k3");
  EXPECT_EQ(o.Get("k3"), Value("again"));
  EXPECT_EQ(Stringify(o.Get("k39")), R"([{"k3":2}])");
  EXPECT_EQ(o.Keys().back(), "k39");
}

TEST(ParseTest, DepthLimit) {
  auto nested = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(Parse(nested(kMaxDepth)).has_value());
  auto deep = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("nested too deeply"),
            std::string::npos);
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')).has_value());
  std::string objects;
  for (int i = 0; i < kMaxDepth + 1; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parse(objects).has_value());
}

TEST(ParseObjectTest, RequiresAnObject) {
  for (const char* in : {"null", "[1]", "3", "\"x\""}) {
    auto o = ParseObject(in);
    ASSERT_FALSE(o.has_value()) << in;
    EXPECT_EQ(o.error().message(), "not an object");
  }
  auto bad = ParseObject("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message(), "not an object");
  auto good = ParseObject(R"({"k":"v"})");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->Get("k"), Value("v"));
}

TEST(StringifyTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    std::string indent, want;
  };
  const Case cases[] = {
      {NewObject("u", undefined), "", "{}"},
      {Array{undefined}, "", "[null]"},
      {undefined, "", "null"},
      {Array{inf, -inf, std::nan(""), -0.0}, "", "[null,null,null,0]"},
      {NewObject("a", 1, "b", Array{1, 2}), "", R"({"a":1,"b":[1,2]})"},
      {NewObject("a", 1, "b", Array{1, 2}), "  ",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {NewObject("e", Array{}, "o", NewObject()), "\t",
       "{\n\t\"e\": [],\n\t\"o\": {}\n}"},
      {NewObject("x", Object()), "", R"({"x":{}})"},
      {NewObject("a", undefined, "b", 1, "c", undefined), "  ",
       "{\n  \"b\": 1\n}"},
      {Value(std::unordered_map<std::string, Value>{
           {"b", 1}, {"a", 2}, {"10", 3}, {"9", 4}}),
       "", R"({"9":4,"10":3,"a":2,"b":1})"},
      {"\xff", "", "\"\xff\""},
      // Objects in property order inside one another, each written in its
      // order while the outer ones wait.
      {NewObject("b", NewObject("y", 1, "3", NewObject("z", 1, "7", 2)), "1",
                 NewObject("x", 2, "0", NewObject("w", 3, "5", 4))),
       "", R"({"1":{"0":{"5":4,"w":3},"x":2},"b":{"3":{"7":2,"z":1},"y":1}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Stringify(c.v, c.indent), c.want) << c.want;
    if (c.indent.empty()) {
      EXPECT_EQ(StringifyLine(c.v), c.want + "\n");
    }
  }
}

// Runs `fn` on a thread of its own whose stack is `bytes` long.
void OnStack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(StringifyTest, WritesAnyDepthOnASmallStack) {
  // The deepest document the reader takes, of arrays and objects, and a
  // value built deeper still: writing a level per call would need far
  // more than the thread's 128 KiB of stack.
  std::string open, close;
  for (int i = 0; i < kMaxDepth / 2; ++i) {
    open += R"({"a":[)";
    close += "]}";
  }
  const std::string doc = open + "1" + close;
  constexpr int kDeeper = 100'000;
  std::string read_back, deeper, indented;
  OnStack(128 * 1024, [&] {
    read_back = Roundtrip(doc);
    Value v = 1;
    for (int i = 0; i < kDeeper; ++i) v = Array{v, undefined};
    deeper = Stringify(v);
    // Array{Array{...}} alone would be a copy under clang and a nesting
    // under GCC.
    indented =
        Stringify(Value(Array{Value(Array{NewObject("u", undefined)})}), " ");
  });
  EXPECT_EQ(read_back, doc);
  std::string deeper_want = std::string(kDeeper, '[') + "1";
  for (int i = 0; i < kDeeper; ++i) deeper_want += ",null]";
  EXPECT_EQ(deeper.size(), deeper_want.size());
  EXPECT_TRUE(deeper == deeper_want);
  EXPECT_EQ(indented, "[\n [\n  {}\n ]\n]");
}

// The bytes this process has from malloc, mapped blocks included; 0
// where the allocator does not say (under a sanitizer).
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(StringifyTest, AThreadKeepsNoLargeRoomAfterALargeText) {
  // The hub's main thread writes every pick: what it keeps after the
  // largest one it holds for the rest of its life.
  const size_t before = HeapInUse();
  size_t during = 0;
  {
    const Value big =
        Array{std::string(8 << 20, 'a'), std::string(1 << 20, 'b')};
    const std::string text = Stringify(big);
    ASSERT_EQ(text.size(), (9u << 20) + 7);
    during = HeapInUse();
  }
  if (during < before + (9u << 20)) {
    KST_SKIP_UNDER_SANITIZERS("mallinfo2 gives no heap figures here");
  }
  const size_t after = HeapInUse();
  EXPECT_LT(after, before + (1u << 20))
      << "before " << before << ", after " << after;
}

TEST(QuoteTest, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(QuoteString("\t\x1b<\xe2\x80\xa8/&>\x7f"),
            "\"\\t\\u001b<\xe2\x80\xa8/&>\x7f\"");
  EXPECT_EQ(QuoteString(std::string("a\0b", 3)), "\"a\\u0000b\"");
  // The longest string quoted in one pass, every byte escaped (six bytes
  // for each), and the shortest one searched wide.
  std::string fifteen_escaped;
  for (int i = 0; i < 15; ++i) fifteen_escaped += "\\u001f";
  EXPECT_EQ(QuoteString(std::string(15, '\x1f')),
            "\"" + fifteen_escaped + "\"");
  EXPECT_EQ(QuoteString("0123456789abcde\n"), "\"0123456789abcde\\n\"");
  std::string buf = "x";
  Quote(buf, "\"\\");
  EXPECT_EQ(buf, "x\"\\\"\\\\\"");
  // Texts past the writer's first room, growing through plain runs and
  // through escapes, each six times its byte.
  const std::string plain(100'000, 'a');
  EXPECT_EQ(QuoteString(plain), "\"" + plain + "\"");
  std::string controls, escaped;
  for (int i = 0; i < 5'000; ++i) {
    controls += i % 7 == 0 ? 'z' : '\x01';
    escaped += i % 7 == 0 ? "z" : "\\u0001";
  }
  EXPECT_EQ(QuoteString(controls), "\"" + escaped + "\"");
  EXPECT_EQ(Stringify(Array{controls, plain}),
            "[\"" + escaped + "\",\"" + plain + "\"]");
}

TEST(JsonTest, RoundTripIsStable) {
  const char* docs[] = {
      R"({"z":[1,2,{"y":null,"1":true}],"a":"\u0001é","n":-1.25e-300})",
      R"([[],[[]],{},"",0,-0.5,1e21,123456789.125])",
  };
  for (const char* doc : docs) {
    const std::string once = Roundtrip(doc);
    EXPECT_EQ(Roundtrip(once), once);
  }
}

TEST(ObjectJsonTest, MarshalAndUnmarshal) {
  Object o = NewObject("old", 1);
  EXPECT_EQ(o.UnmarshalJSON(R"({"b":2,"a":1})"), "");
  EXPECT_EQ(o.MarshalJSON(), R"({"b":2,"a":1})");
  EXPECT_EQ(o.UnmarshalJSON("[1]"), "not an object");
  EXPECT_EQ(o.MarshalJSON(), R"({"b":2,"a":1})");
}

}  // namespace
}  // namespace kst::js
