/*
 * Checks the registered module the way an outside caller sees it: exports are looked up by name,
 * called with JSON texts, and their results compared with fixed values or with the native
 * functions called directly. The cases concentrate on argument conversion (missing, null,
 * fractional, quoted or malformed input) and on the exact sizes at which a document splits. Get
 * and Call carry each test from an export name to a JavaScript value.
 */
#include "snaptext/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/registry.h"
#include "js/json.h"
#include "snaptext/compact.h"
#include "snaptext/fixture_test.h"
#include "snaptext/split.h"
#include "snaptext/text_form.h"

namespace kst::snaptext {
namespace {

// Registers on each call, so a test needs no set-up of its own and can run alone.
const bridge::Export& Get(const std::string& name) {
  RegisterModule();
  return bridge::Modules().at("snaptext.js").at(name);
}

// Each argument is a JSON text, so a string must go through Quoted first. A failed call is
// recorded as a test failure and yields an empty js::Value, letting the test go on.
js::Value Call(const std::string& name, const std::vector<std::string>& args) {
  Result<js::Value> r = Get(name).fn(args);
  EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message();
  return r ? *r : js::Value();
}

std::string Quoted(std::string_view s) { return js::QuoteString(s); }

// The first comment line of part 1.
std::string FirstLine(const js::Value& result) {
  const std::string text = js::Str(js::Get(result, "text"));
  // Skips the five characters that open the text and stops before the next newline. Without a
  // newline the length becomes huge and substr takes the rest.
  return text.substr(5, text.find('\n', 5) - 5);
}

TEST(SnaptextModule, Values) {
  EXPECT_EQ(Get("TEXT_IMAGE").kind, "value");
  EXPECT_EQ(Get("TEXT_IMAGE").value, js::Value(std::string(kTextImage)));
  EXPECT_EQ(Get("TEXT_BUDGET").value, js::Value(60000));
  for (const char* fn :
       {"snapshotText", "compactSnapshot", "splitParts", "pruneCss"}) {
    EXPECT_EQ(Get(fn).kind, "fn") << fn;
  }
}

TEST(SnaptextModule, SnapshotText) {
  const std::string page = testing::Page();
  const js::Value r = Call("snapshotText", {Quoted(page), R"({"id":"kst_3"})"});
  // The empty part, zero budget and empty metadata are what the wrapper must hand over when the
  // options hold only an id.
  const TextPart want =
      Text(page, "kst_3", js::Value(), 0, nullptr, js::Value());
  // Comparing the JSON texts checks member order as well as values.
  EXPECT_EQ(js::Stringify(r),
            js::Stringify(js::NewObject("text", want.text, "part", 1, "parts",
                                        1, "size", want.size, "fullSize",
                                        want.full_size)));

  // Options that are missing, empty or not an object: the id reads
  // "undefined".
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {Quoted("<p>x</p>")},
           {Quoted("<p>x</p>"), "{}"},
           {Quoted("<p>x</p>"), "[1]"},
           {Quoted("<p>x</p>"), "not json"}}) {
    const js::Value got = Call("snapshotText", args);
    EXPECT_EQ(FirstLine(got), "Kestrine snapshot undefined.");
    EXPECT_EQ(js::Get(got, "part"), js::Value(1));
  }
  // A missing snapshot is the text "undefined".
  EXPECT_EQ(js::Get(Call("snapshotText", {}), "fullSize"), js::Value(9));

  // Caller's metadata, part and budget.
  const js::Value meta =
      Call("snapshotText",
           {Quoted("<p>x</p>"),
            R"({"id":"a","meta":{"tag":"b","url":"u"},"part":"3"})"});
  EXPECT_EQ(FirstLine(meta), "Kestrine snapshot a <b> on u.");
  // Each section is 12 + 1500 + 14 = 1526 characters, so the page has 40 * 1526 + 26 = 61066,
  // enough to exceed even the default budget of 60000.
  std::string long_page = "<html><body>";
  for (int i = 0; i < 40; ++i) {
    long_page += "<section><p>" + std::string(1500, 'x') + "</p></section>";
  }
  long_page += "</body></html>";
  // Budgets are converted and truncated before use: 10000.7 becomes 10000 and shows as 10 KB,
  // while 9999.9 becomes 9999 and shows as 10.0 KB. Null converts to 0, which selects the default
  // of 60 KB.
  const struct {
    std::string budget;
    std::string limit;  // as the part line writes it
  } budgets[] = {{"\"30000\"", "\u226430 KB"},
                 {"10000.7", "\u226410 KB"},
                 {"9999.9", "\u226410.0 KB"},
                 {"null", "\u226460 KB"},
                 {"0", "\u226460 KB"}};
  for (const auto& b : budgets) {
    const js::Value got =
        Call("snapshotText",
             {Quoted(long_page), R"({"part":2,"budget":)" + b.budget + "}"});
    EXPECT_GT(js::Get(got, "parts").AsNumber(), 1) << b.budget;
    // Without a part option the first part comes back, and its text states the limit.
    const js::Value first = Call(
        "snapshotText", {Quoted(long_page), R"({"budget":)" + b.budget + "}"});
    EXPECT_NE(js::Str(js::Get(first, "text")).find(b.limit), std::string::npos)
        << b.budget;
  }
}

TEST(SnaptextModule, CompactSnapshot) {
  const std::string page = testing::Page();
  const js::Value r = Call("compactSnapshot", {Quoted(page)});
  const Compacted c = Compact(page);
  EXPECT_EQ(js::Obj(r).Keys(),
            (std::vector<std::string>{"html", "meta", "stats"}));
  EXPECT_EQ(js::Get(r, "html"), js::Value(c.html));
  EXPECT_EQ(js::Get(r, "meta", "tag"), js::Value("button"));
  // The first two counts are tied to the fixture page, so a change to that page may require new
  // numbers here.
  EXPECT_EQ(js::Stringify(js::Get(r, "stats")),
            "{\"attrsDropped\":13,\"svgRepeats\":2,\"cssIn\":" +
                std::to_string(c.css_in) +
                ",\"cssOut\":" + std::to_string(c.css_out) + "}");
  // No metadata: the member is absent from the JSON.
  const std::string bare =
      js::Stringify(Call("compactSnapshot", {Quoted("<p>x</p>")}));
  EXPECT_EQ(bare.find("\"meta\""), std::string::npos) << bare;
}

TEST(SnaptextModule, SplitParts) {
  const auto html = [](int units) {
    // The tags take 3 + 4 = 7 characters, so the result is exactly units long. A value under 7
    // would wrap to a huge size.
    return "<b>" + std::string(static_cast<size_t>(units - 7), 'x') + "</b>";
  };
  // By default a part has room for 60000 - 900 = 59100 characters. The longer input is 59101 + 8 =
  // 59109: it splits at that limit but fits once the budget is 60009, since 60009 - 900 = 59109. A
  // zero reserve leaves the whole 60000.
  const struct {
    std::vector<std::string> args;
    size_t parts;
  } cases[] = {
      {{Quoted(html(59100))}, 1},
      {{Quoted(html(59100)), "null"}, 1},
      {{Quoted(html(59100)), "null", "null"}, 1},
      {{Quoted(html(59101) + "<i>y</i>")}, 2},
      {{Quoted(html(59101) + "<i>y</i>"), "60000.9", "900.9"}, 2},
      {{Quoted(html(59101) + "<i>y</i>"), "60009", "900"}, 1},
      {{Quoted(html(59101) + "<i>y</i>"), "\"70000\""}, 1},
      {{Quoted(html(59101) + "<i>y</i>"), "60000", "0"}, 1},
  };
  for (const auto& c : cases) {
    const js::Value got = Call("splitParts", c.args);
    ASSERT_TRUE(got.IsArray());
    EXPECT_EQ(got.AsArray().size(), c.parts)
        << (c.args.size() > 1 ? c.args[1] : "-") << " "
        << (c.args.size() > 2 ? c.args[2] : "-");
  }
  // The parts themselves are those of SplitParts.
  const std::string page = html(59101) + "<i>y</i>";
  EXPECT_EQ(Call("splitParts", {Quoted(page), "1000", "0"}),
            js::Value(SplitParts(page, 1000, 0)));
}

TEST(SnaptextModule, PruneCss) {
  const std::string css =
      "*{margin:0} .a{color:red} #b{color:blue} [data-x]{top:0} div{left:0}";
  // The universal selector requires no name, so it survives even when the names are unreadable.
  // Ids and attributes are reported as used; classes and types are not.
  const struct {
    std::string names, want_css;
    std::vector<std::string> ids, attrs;
  } cases[] = {
      {"not json", "*{margin:0}\n", {}, {}},
      {"null", "*{margin:0}\n", {}, {}},
      {R"({"cls":["a"]})", "*{margin:0}\n.a{color:red}\n", {}, {}},
      {R"({"Cls":["a"],"IDs":["b"],"Tags":["div"],"Attrs":["data-x"]})",
       "*{margin:0}\n.a{color:red}\n#b{color:blue}\n[data-x]{top:0}\ndiv{left:"
       "0}\n",
       {"b"},
       {"data-x"}},
      // A member of the wrong kind counts as empty; the others still read.
      {R"({"ids":"b","tags":["div"],"cls":[1]})",
       "*{margin:0}\ndiv{left:0}\n",
       {},
       {}},
  };
  for (const auto& c : cases) {
    const js::Value got = Call("pruneCss", {Quoted(css), c.names, Quoted("")});
    EXPECT_EQ(js::Get(got, "css"), js::Value(c.want_css)) << c.names;
    EXPECT_EQ(js::Get(got, "used", "ids"), js::Value(c.ids)) << c.names;
    EXPECT_EQ(js::Get(got, "used", "attrs"), js::Value(c.attrs)) << c.names;
    std::string rules;
    for (const js::Value& r : js::Get(got, "rules").AsArray())
      rules += r.AsString();
    EXPECT_EQ(rules, c.want_css);
  }
  // Used names come sorted by bytes.
  const js::Value sorted = Call(
      "pruneCss", {Quoted("#z,#a,#B{x:y}[z-b],[a-b]{x:y}"),
                   R"({"IDs":["z","a","B"],"Attrs":["z-b","a-b"]})", "null"});
  // Upper case sorts first: "B" is byte 0x42 and "a" is 0x61.
  EXPECT_EQ(js::Get(sorted, "used", "ids"),
            js::Value(std::vector<std::string>{"B", "a", "z"}));
  EXPECT_EQ(js::Get(sorted, "used", "attrs"),
            js::Value(std::vector<std::string>{"a-b", "z-b"}));
}

}  // namespace
}  // namespace kst::snaptext
