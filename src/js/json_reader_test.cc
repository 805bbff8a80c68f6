// The reader's short cuts, each against the slow way it stands for: a plain
// string taken whole against the escape-decoding loop, numbers converted
// directly against strtod, an object's members moved in at once against
// repeated Set, and the count of index keys against a look at every key.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "js/json.h"
#include "js/value.h"

namespace kst::js {
namespace {

// Parse's text of `text`, or its error.
std::string ReadText(const std::string& text) {
  auto v = Parse(text);
  if (!v) return "error: " + v.error().message();
  return v->IsString() ? v->AsString() : "not a string";
}

TEST(ReaderShortCutTest, PlainTextReadsAsTheDecodingLoopReadsIt) {
  // A leading escape sends the whole string through the decoding loop; the
  // same text without it is taken whole when no byte stops it.
  std::vector<std::string> bodies = {
      "",      "a",      "plain text",    "caf\xc3\xa9",
      "x\\ny", "a\\\"b", "bad \xff byte", "\xe6\x97\xa5\xe6\x9c\xac"};
  // Every length around the 16 bytes looked at inline, with a stop at the
  // start, the middle and the end.
  for (size_t n = 0; n <= 40; ++n) {
    const std::string plain(n, 'p');
    bodies.push_back(plain);
    for (const char* stop : {"\\t", "\xc3\xa9", "\\u0041"}) {
      bodies.push_back(stop + plain);
      bodies.push_back(plain.substr(0, n / 2) + stop + plain.substr(n / 2));
      bodies.push_back(plain + stop);
    }
  }
  for (const std::string& body : bodies) {
    const std::string slow = ReadText("\"\\u0061" + body + "\"");
    ASSERT_FALSE(slow.starts_with("error")) << body << ": " << slow;
    EXPECT_EQ("a" + ReadText("\"" + body + "\""), slow) << body;
    // As a member's name too.
    auto named = Parse("{\"" + body + "\":1,\"\\u0061" + body + "\":2}");
    ASSERT_TRUE(named.has_value()) << body;
    const auto entries = named->AsObject().Entries();
    ASSERT_EQ(entries.size(), 2u) << body;
    EXPECT_EQ("a" + entries[0].first, entries[1].first) << body;
  }
}

TEST(ReaderShortCutTest, NumbersReadAsStrtodReadsThem) {
  std::vector<std::string> literals = {"0",
                                       "-0",
                                       "1",
                                       "-1",
                                       "0.1",
                                       "0.5",
                                       "1e22",
                                       "1e23",
                                       "1e-22",
                                       "1e-23",
                                       "123.456",
                                       "9007199254740992",
                                       "9007199254740993",
                                       "18446744073709551615",
                                       "18446744073709551616",
                                       "12345678901234567890",
                                       "1234567890123456789",
                                       "0.000001",
                                       "5e-324",
                                       "2.5e-324",
                                       "1.7976931348623157e308",
                                       "1e400",
                                       "-1e400",
                                       "1e-400",
                                       "0.30000000000000004",
                                       "4.35",
                                       "1.005",
                                       "123456789012345678e-20"};
  // Random literals of up to 20 digits, with a point anywhere and an
  // exponent around the range powers of ten are exact in.
  std::mt19937_64 rng(80);
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 20);
    std::string s = rng() % 2 ? "-" : "";
    s += static_cast<char>('1' + rng() % 9);
    for (int d = 1; d < digits; ++d) s += static_cast<char>('0' + rng() % 10);
    if (digits > 1 && rng() % 2) {
      s.insert(s.size() - 1 - rng() % (digits - 1), ".");
    }
    if (rng() % 2) s += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    literals.push_back(s);
  }
  for (const std::string& literal : literals) {
    auto v = Parse(literal);
    ASSERT_TRUE(v.has_value() && v->IsNumber()) << literal;
    const double want = std::strtod(literal.c_str(), nullptr);
    EXPECT_EQ(std::bit_cast<uint64_t>(v->AsNumber()),
              std::bit_cast<uint64_t>(want))
        << literal;
  }
}

// The object repeated Set calls make of `names` set to 0, 1, 2, ...
Object SetOneByOne(const std::vector<std::string>& names) {
  Object o = NewObject();
  for (size_t i = 0; i < names.size(); ++i) o.Set(names[i], i);
  return o;
}

bool AnyIndexKey(const Object& o) {
  for (const auto& [key, value] : o.Entries()) {
    if (IsIndex(key)) return true;
  }
  return false;
}

TEST(ReaderShortCutTest, ObjectsReadAsRepeatedSetMakesThem) {
  using Names = std::vector<std::string>;
  std::vector<Names> cases = {
      {},
      {"a"},
      {"a", "a"},
      {"b", "a", "b"},
      {"", "x", ""},
      // Alike at a glance (length and end bytes), repeated or not.
      {"axb", "ayb", "azb"},
      {"axb", "ayb", "azb", "ayb"},
      {"ab", "ba", "ab", "ab"},
      {"10", "x", "2", "0", "01", "4294967294", "4294967295"},
  };
  // Around the 16 members checked at a glance, repeating the first or the
  // last, or nothing.
  for (int n : {15, 16, 17, 40}) {
    Names names;
    for (int i = 0; i < n; ++i) names.push_back("k" + std::to_string(i));
    cases.push_back(names);
    Names first = names, last = names;
    first.push_back(names.front());
    last.push_back(names.back());
    cases.push_back(first);
    cases.push_back(last);
  }
  for (const Names& names : cases) {
    std::string doc = "{";
    for (size_t i = 0; i < names.size(); ++i) {
      doc += (i ? ",\"" : "\"") + names[i] + "\":" + std::to_string(i);
    }
    doc += "}";
    auto parsed = ParseObject(doc);
    ASSERT_TRUE(parsed.has_value()) << doc;
    const Object want = SetOneByOne(names);
    EXPECT_EQ(Value(*parsed), Value(want)) << doc;
    EXPECT_EQ(parsed->Keys(), want.Keys()) << doc;
    EXPECT_EQ(parsed->HasIndexKeys(), AnyIndexKey(want)) << doc;
    for (const std::string& name : names) {
      EXPECT_EQ(parsed->Get(name), want.Get(name)) << doc << " " << name;
    }
  }
}

TEST(ReaderShortCutTest, TheIndexKeyCountFollowsEveryChange) {
  Object o = *ParseObject(R"({"a":1,"7":2})");
  const std::function<void(Object&)> steps[] = {
      [](Object& x) { x.Delete("7"); },
      [](Object& x) { x.Set("01", 1); },
      [](Object& x) { x.Set("3", 1); },
      [](Object& x) { x.Set("3", 2); },
      [](Object& x) { x.Delete("3"); },
      [](Object& x) { x.Set("4294967294", 1); },
      [](Object& x) { x = x.Clone(); },
      [](Object& x) { (void)x.UnmarshalJSON(R"({"b":1})"); },
      [](Object& x) { (void)x.UnmarshalJSON(R"({"b":1,"0":2})"); },
      [](Object& x) { x.Delete("0"); },
  };
  int n = 0;
  for (const auto& step : steps) {
    step(o);
    EXPECT_EQ(o.HasIndexKeys(), AnyIndexKey(o)) << "after step " << n++;
  }
}

}  // namespace
}  // namespace kst::js
