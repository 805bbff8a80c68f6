#include "format/pieces.h"

#include <gtest/gtest.h>

#include "format/fixture_test.h"
#include "format/kst_cmd.h"
#include "js/number.h"
#include "testkit/testkit.h"

namespace kst::format {
namespace {

using testing::Repeat;
using testkit::ScopedEnv;

TEST(PiecesTest, Label) {
  const struct {
    js::Value id;
    std::string want;
  } cases[] = {
      {"kst_12", "[element #12]"},           {"abc", "[element #abc]"},
      {"kst_kst_1", "[element #kst_1]"},     {7, "[element #7]"},
      {js::Value(), "[element #undefined]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Label(c.id), c.want);
}

TEST(PiecesTest, Ago) {
  const double now = 1'700'000'000'000;
  const struct {
    js::Value time;
    std::string want;
  } cases[] = {
      {now - 59'400, "59s ago"},
      {now - 59'500, "1m ago"},
      {now - 3'570'000, "60m ago"},
      {now - 3'599'000, "60m ago"},
      {now - 5'400'000, "2h ago"},
      {now + 2'000, "-2s ago"},
      {now, "0s ago"},
      {js::NumberString(now - 12'000), "12s ago"},  // numeric text
      {"soon", "NaNh ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ago(c.time, now), c.want) << js::Str(c.time);
  }
}

TEST(PiecesTest, ChipHTMLCutsAtUtf16Units) {
  const std::string exact = "<p>" + std::string(393, 'x') + "</p>";
  const std::string one_over = "<p>" + std::string(394, 'x') + "</p>";
  // Two bytes, one unit each: a byte count would cut far too early.
  const std::string accents = "<p>" + Repeat("é", 500);
  // Four bytes, two units each.
  const std::string emoji = "<dv>" + Repeat("😀", 250);
  const std::string late_tag =
      "<section>" + std::string(300, 'a') + "<br>" + std::string(200, 'b');
  const std::string hint = "~/.kestrine/kst snapshot";
  const struct {
    std::string html, hint, want;
  } cases[] = {
      {exact, "", exact},
      // The ">" at unit 400 is kept, so the cut is 401 units long.
      {one_over, "", one_over + "… (cut at 401 of 401 chars)"},
      {accents, "", "<p>" + Repeat("é", 397) + "… (cut at 400 of 503 chars)"},
      {emoji, "", "<dv>" + Repeat("😀", 198) + "… (cut at 400 of 504 chars)"},
      {late_tag, "",
       "<section>" + std::string(300, 'a') + "<br>… (cut at 313 of 513 chars)"},
      {late_tag, hint,
       "<section>" + std::string(300, 'a') +
           "<br>… (cut at 313 of 513 chars; all of it: ~/.kestrine/kst "
           "snapshot)"},
      // Cut by the browser already: reported as cut, total marked "+".
      {"<b>hi</b>…(truncated)", hint,
       "<b>hi</b>… (cut at 9 of 21+ chars; all of it: ~/.kestrine/kst "
       "snapshot)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChipHTML(c.html, c.hint), c.want) << c.html.substr(0, 20);
  }
}

TEST(PiecesTest, KstCmd) {
  const struct {
    std::optional<std::string> home, kestrine_home;
    std::string want;
  } cases[] = {
      {"/home/ann", std::nullopt, "~/.kestrine/kst"},
      {"/home/ann", "", "~/.kestrine/kst"},
      {"/home/ann", "/home/ann/dev//kh/", "~/dev/kh/kst"},
      {"/home/ann", "/opt/kst-home@2", "/opt/kst-home@2/kst"},
      {"/home/anna", "/home/ann/kh", "/home/ann/kh/kst"},
      // "~" stands for the blank, so the short form needs no quotes.
      {"/home/ann smith", std::nullopt, "~/.kestrine/kst"},
      // Quoted whole: "~" would not expand inside the quotes.
      {"/home/ann", "/home/ann/my kh", "'/home/ann/my kh/kst'"},
      {"/home/ann smith", "/home/ann smith/kh", "~/kh/kst"},
      {"/home/ann", "/home/ann/it's", "'/home/ann/it'\\''s/kst'"},
      {"/home/ann", "/home/ann/ünï", "'/home/ann/ünï/kst'"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv kh("KESTRINE_HOME", c.kestrine_home);
    EXPECT_EQ(KstCmd(), c.want)
        << c.home.value_or("-") << " " << c.kestrine_home.value_or("-");
  }
}

TEST(PiecesTest, TextAndValueLines) {
  const struct {
    std::string data;
    Lines want;
  } cases[] = {
      {R"({"name":"Go","text":"Go"})", {}},
      {R"({"name":"5","text":5})", {"text: 5"}},
      {R"({"text":"say \"hi\"\n"})", {R"(text: "say \"hi\"\n")"}},
      {R"({"value":""})", {R"(value: "")"}},
      {R"({"value":0})", {"value: 0"}},
      {R"({"value":false})", {"value: false"}},
      {R"({"value":null,"text":""})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextLines(testing::Fixture(c.data)), c.want) << c.data;
  }
}

TEST(PiecesTest, JoinStr) {
  const js::Value list = testing::Fixture(R"(["a",1,null,true])");
  EXPECT_EQ(JoinStr(list, " > "), "a > 1 > null > true");
  EXPECT_EQ(JoinStr(testing::Fixture(R"("a,b")"), ", "), "");
  EXPECT_EQ(JoinStr(js::Array{}, ", "), "");
}

}  // namespace
}  // namespace kst::format
