/*
 * Checks both short forms of a pick by comparing their whole JSON text, so key order and left-out
 * keys count as much as the values. Each test is a table of picks built from JSON by Make, all
 * with the same id and creation time, beside the text wanted.
 */
#include "hub/picks/pick_summary.h"

#include <gtest/gtest.h>

#include "js/json.h"

namespace kst::hub {
namespace {

// The picks here are this test's own and reach no hub: no other thread can
// see them, so holding them counts as holding the hub state they stand in.
void OwnPicks() ASSERT_CAPABILITY(hub_state) {}

// Builds a pick straight from JSON texts, without the store. The word "undefined" is not JSON: it
// marks an argument that leaves its field at the default. Other texts must parse, since the
// results are dereferenced at once.
Pick Make(std::string_view data, std::string_view react = "undefined",
          std::string_view integration = "undefined") REQUIRES(hub_state) {
  Pick p;
  p.id = "kst_3";
  p.created_at = 1000;
  p.data = *js::ParseObject(data);
  if (react != "undefined") p.react = *js::Parse(react);
  if (integration != "undefined") p.integration = *js::Parse(integration);
  return p;
}

TEST(PickSummaryTest, Summaries) {
  // Does nothing at run time; it tells the thread safety analysis that hub_state is held, so it
  // must precede Make and the calls under test.
  OwnPicks();
  const std::string text75(75, 'x');
  struct Case {
    Pick pick;
    std::string want;
  };
  // A missing tag or selector is undefined and drops out of the JSON, while component stays as
  // null. In the emoji case 58 + 2 units make exactly 60, so the emoji stays whole and the z goes;
  // counted in UTF-8 bytes it would be 62 and not fit.
  const Case cases[] = {
      {Make(R"({"tag":"p","name":"","text":")" + text75 +
            R"(","selector":"p.a","url":"http://localhost:3000/a"})"),
       R"({"id":"kst_3","tag":"p","name":")" + std::string(60, 'x') +
           R"(","selector":"p.a","component":null,"host":"localhost:3000","createdAt":1000})"},
      // The cut counts UTF-16 units: 58 letters and an emoji of two.
      {Make(R"({"text":")" + std::string(58, 'y') + "\xF0\x9F\x98\x80" +
            R"(z"})"),
       R"({"id":"kst_3","name":")" + std::string(58, 'y') + "\xF0\x9F\x98\x80" +
           R"(","component":null,"host":"","createdAt":1000})"},
      {Make(R"({"tag":"b","name":"Save"})", R"({"components":[null,"App"]})"),
       R"({"id":"kst_3","tag":"b","name":"Save","component":null,"host":"","createdAt":1000})"},
      {Make(R"({"name":"Save"})", R"({"components":["Button","App"]})"),
       R"({"id":"kst_3","name":"Save","component":"Button","host":"","createdAt":1000})"},
      {Make(R"({"name":0})", R"({"components":[]})"),
       R"({"id":"kst_3","name":"","component":null,"host":"","createdAt":1000})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing case.
  for (const Case& k : cases) {
    EXPECT_EQ(js::Stringify(PickSummary(k.pick)), k.want);
  }
}

TEST(PickSummaryTest, RecentEntries) {
  OwnPicks();
  const std::string long_name(90, 'n');
  struct Case {
    Pick pick;
    std::string want;
  };
  // The cases walk down the fallbacks for tag, name and where. An empty head tag falls through to
  // the data's "AXGroup", shown as "group", but an inner role keeps its form, as "AXImage" does.
  // The last URL has no scheme, so HostOf stops at the slash without finding a colon and where is
  // empty; the missing tag and name come out as empty texts, not left out.
  const Case cases[] = {
      {Make(
           R"({"kind":"app","role":"AXButton","name":"OK","app":{"name":"Notes"}})"),
       R"({"id":"kst_3","tag":"button","name":"OK","where":"Notes","createdAt":1000})"},
      {Make(
           R"({"kind":"app","role":"AXButton","name":"OK","app":{"name":"Notes"}})",
           "undefined",
           R"({"appLabel":"Notes · Electron","head":{"tag":"Button","name":"Save"}})"),
       R"({"id":"kst_3","tag":"Button","name":"Save","where":"Notes · Electron","createdAt":1000})"},
      // A head without a name leaves the name to the text.
      {Make(
           R"({"kind":"app","tag":"AXGroup","text":"body","app":{"name":"Notes"}})",
           "undefined", R"({"appLabel":null,"head":{"tag":"","name":null}})"),
       R"({"id":"kst_3","tag":"group","name":"body","where":"Notes","createdAt":1000})"},
      {Make(
           R"({"kind":"app","role":"AXGroup","name":"outer","inner":{"role":"AXImage","name":"logo","rect":{"x":1}},"app":{"name":"Notes"}})"),
       R"({"id":"kst_3","tag":"AXImage","name":"logo","where":"Notes","createdAt":1000})"},
      {Make(
           R"({"tag":"div","name":"  two\n\n lines  ","url":"https://example.com/x"})"),
       R"({"id":"kst_3","tag":"div","name":"two lines","where":"example.com","createdAt":1000})"},
      {Make(R"({"tag":"div","name":")" + long_name + R"("})"),
       R"({"id":"kst_3","tag":"div","name":")" + std::string(80, 'n') +
           R"(","where":"","createdAt":1000})"},
      {Make(R"({"url":"example.com/x"})"),
       R"({"id":"kst_3","tag":"","name":"","where":"","createdAt":1000})"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(js::Stringify(RecentPick(k.pick)), k.want);
  }
}

}  // namespace
}  // namespace kst::hub
