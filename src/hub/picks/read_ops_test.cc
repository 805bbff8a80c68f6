/*
 * Asks a test hub to read picks, turn them into prompt text, list recent ones and hand them to an
 * agent session, and mostly compares the replies as whole JSON texts. Picks are made by requests
 * over a connection, while finished narrations are put straight into the hub's state inside a task
 * that asserts the lock. Ids follow the order of the pick requests, and in the take test later
 * requests build on what earlier ones recorded.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "format/kst_cmd.h"
#include "format/lines.h"
#include "hub/picks/pick_ops.h"
#include "hub/picks/picks.h"
#include "hub/picks/test_picks.h"
#include "js/json.h"

namespace kst::hub {
namespace {

TEST(ReadOpsTest, Read) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  PicksHub::Ask(
      *c,
      R"({"op":"pick","session":"s_1","data":{"tag":"p","name":"N","title":"T","text":"t","content":"the whole text"}})");
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","data":{"tag":"p"}})");
  const std::string needs_id =
      js::Stringify(js::Value(format::NeedsID("read")));
  const std::string older = js::Stringify(js::Value(
      "kst_2 was picked with an older extension and has no text to read: "
      "pick it again, or use " +
      format::KstCmd() + " snapshot kst_2 --text"));
  // 0 and the empty text count as no id at all, while 7 is looked up and named in the error. kst_2
  // was sent without content, which brings the hint to pick it again.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"op":"read"})", R"({"replyTo":1,"error":)" + needs_id + "}"},
      {R"({"id":1,"op":"read","pick":0})",
       R"({"replyTo":1,"error":)" + needs_id + "}"},
      {R"({"id":1,"op":"read","pick":""})",
       R"({"replyTo":1,"error":)" + needs_id + "}"},
      {R"({"id":1,"op":"read","pick":7})",
       R"j({"replyTo":1,"error":"no pick 7 (the hub keeps the last 200)"})j"},
      {R"({"id":1,"op":"read","pick":"kst_2"})",
       R"({"replyTo":1,"error":)" + older + "}"},
  };
  for (const auto& [request, want] : cases) {
    EXPECT_EQ(js::Stringify(PicksHub::Ask(*c, request)), want);
  }
  js::Value read = PicksHub::Ask(*c, R"({"id":1,"op":"read","pick":"kst_1"})");
  // Removed from the object inside read itself, so the comparison of read below no longer sees a
  // time that changes from run to run.
  js::Obj(js::Get(read, "result")).Delete("createdAt");
  EXPECT_EQ(
      js::Stringify(read),
      R"({"replyTo":1,"result":{"id":"kst_1","data":{"tag":"p","name":"N","title":"T"},"content":"the whole text"}})");
}

TEST(ReadOpsTest, PickText) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","data":{"tag":"a"}})");
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","data":{"tag":"b"}})");
  h.t().Task([&] {
    h.hub().AssertHeld();
    NarrationDone done;
    done.id = "nr1";
    // Both mentions of #2 become links. kst_1 is in the narration but not in its text, so its link
    // is added on a line of its own. The outer space at the start goes, while the one after
    // "again" stays, as it then stands before the line break.
    done.text = " Look at [element #2] and [element #2] again ";
    done.picks = h.hub().picks.store;
    h.hub().narration.done.push_back(done);
  });
  const std::string md1 = h.home() + "/shots/kst_1.md";
  const std::string md2 = h.home() + "/shots/kst_2.md";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"op":"pick_text","pick":"kst_1"})",
       R"j({"replyTo":1,"result":{"text":"[element #1](KST1)"}})j"},
      {R"({"id":1,"op":"pick_text","pick":"nr1"})",
       R"j({"replyTo":1,"result":{"text":"Look at [element #2](KST2) and [element #2](KST2) again \n[element #1](KST1)"}})j"},
      {R"({"id":1,"op":"pick_text","pick":"kst_3"})",
       R"j({"replyTo":1,"error":"no pick kst_3 (the hub keeps the last 200)"})j"},
      {R"({"id":1,"op":"pick_text"})",
       R"j({"replyTo":1,"error":"no pick undefined (the hub keeps the last 200)"})j"},
  };
  for (const auto& [request, pattern] : cases) {
    std::string want = pattern;
    for (auto [key, path] : {std::pair{"KST1", md1}, std::pair{"KST2", md2}}) {
      // Puts the path in for each placeholder, 4 being the length of KST1. The loop ends only
      // because the path does not contain the placeholder itself: it spells kst_1 in small
      // letters.
      for (size_t at; (at = want.find(key)) != std::string::npos;) {
        want.replace(at, 4, path);
      }
    }
    EXPECT_EQ(js::Stringify(PicksHub::Ask(*c, request)), want);
  }
}

// There are 27 candidates, 25 plain picks and two narrations, and 20 come back: nr2 first, then
// kst_25 down to kst_7, which is 26 - k for k from 1 to 19.
TEST(ReadOpsTest, RecentPicksNewestFirst) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  for (int i = 1; i <= 25; ++i) {
    PicksHub::Ask(
        *c,
        R"({"op":"pick","session":"s_1","data":{"tag":"a","url":"http://h:1/"}})");
  }
  // A narrated pick is listed only through its narration.
  PicksHub::Ask(*c, R"({"op":"pick","narrate":true,"png":")" +
                        std::string(kPngBase64) +
                        R"(","data":{"name":"in narration"}})");
  h.t().Task([&] {
    h.hub().AssertHeld();
    NarrationDone empty;
    empty.id = "nr1";
    empty.created_at = 0;  // oldest of all: not in the list
    h.hub().narration.done.push_back(empty);
    NarrationDone done;
    done.id = "nr2";
    done.text = std::string(500, 'w');
    done.picks = {h.hub().picks.store.back()};
    // One minute ahead of the clock, so that nr2 sorts before the picks made above.
    done.created_at = Now() + 60000;
    h.hub().narration.done.push_back(done);
  });
  js::Value reply = PicksHub::Ask(*c, R"({"id":1,"op":"recent_picks"})");
  const js::Array& picks = js::Arr(js::Get(reply, "result", "picks"));
  ASSERT_EQ(picks.size(), 20u) << js::Stringify(reply);
  js::Object first = js::Obj(picks[0]).Clone();
  first.Delete("createdAt");
  // The thumbnail of the narration's first pick, which has a screenshot.
  EXPECT_TRUE(
      js::Str(first.Get("thumb")).starts_with("data:image/jpeg;base64,"))
      << js::Stringify(first);
  // Only the start of the encoded picture is checked; a fixed word then takes its place so the
  // rest can be compared as text.
  first.Set("thumb", "THUMB");
  EXPECT_EQ(js::Stringify(first),
            R"({"kind":"narration","id":"nr2","text":")" +
                std::string(400, 'w') +
                R"(","picks":1,"where":"","thumb":"THUMB"})");
  for (size_t k = 1; k < picks.size(); ++k) {
    js::Object entry = js::Obj(picks[k]).Clone();
    entry.Delete("createdAt");
    EXPECT_EQ(js::Stringify(entry),
              R"({"kind":"pick","id":"kst_)" + std::to_string(26 - k) +
                  R"(","tag":"a","name":"","where":"h:1","thumb":null})");
  }
}

}  // namespace
}  // namespace kst::hub

namespace kst::hub {
namespace {

TEST(ReadOpsTest, TakeAndWatch) {
  PicksHub h;
  // The test gives its own pid because a session is found only for a process that exists;
  // 999999999 below finds none.
  const std::string me = std::to_string(getpid());
  const std::string session = "s_" + me;
  auto agent = h.Connect();
  auto browser = h.Connect();
  EXPECT_EQ(js::Get(PicksHub::Ask(*agent, R"({"op":"watch","pid":)" + me + "}"),
                    "result", "id"),
            js::Value(session));
  PicksHub::Ask(*browser, R"({"op":"pick","session":")" + session + R"("})");
  PicksHub::Ask(*browser, R"({"op":"pick","session":"s_1"})");
  PicksHub::Ask(*browser, R"({"op":"pick","session":")" + session + R"("})");

  struct Case {
    std::string request;
    std::string want_ids;  // the ids of the picks taken, as JSON
    std::string want_prompt;
  };
  // The rows run in order: the third records the prompt that the fourth still expects. A text
  // instead of a list in ids takes nothing. In the third row the repeated kst_3, the number 1 and
  // kst_2, which belongs to s_1, drop out, and the rest comes in the order picked, not asked. The
  // fourth shows that a pick can be taken again and that pid may be a text.
  const Case cases[] = {
      {R"({"op":"take","pid":)" + me + "}", "[]", ""},
      {R"({"op":"take","pid":)" + me + R"(,"prompt":"","ids":"kst_1"})", "[]",
       ""},
      {R"({"op":"take","pid":)" + me +
           R"(,"prompt":"see [element #3]","ids":["kst_3","kst_2","kst_1","kst_3",1]})",
       R"(["kst_1","kst_3"])", "see [element #3]"},
      // An empty prompt records nothing.
      {R"({"op":"take","pid":")" + me + R"(","prompt":"","ids":["kst_1"]})",
       R"(["kst_1"])", "see [element #3]"},
  };
  for (const Case& k : cases) {
    js::Value reply = PicksHub::Ask(*agent, k.request);
    js::Array ids;
    for (const js::Value& p : js::Arr(js::Get(reply, "result", "picks"))) {
      ids.push_back(js::Get(p, "id"));
    }
    EXPECT_EQ(js::Stringify(js::Value(ids)), k.want_ids) << k.request;
    EXPECT_EQ(js::Get(reply, "result", "session", "id"), js::Value(session));
    EXPECT_EQ(js::Get(reply, "result", "session", "lastPrompt"),
              js::Value(k.want_prompt))
        << k.request;
  }
  // No process, no session: nothing, and no error.
  for (const char* request :
       {R"({"id":1,"op":"take","ids":["kst_1"]})",
        R"({"id":1,"op":"take","pid":999999999,"ids":["kst_1"]})"}) {
    EXPECT_EQ(js::Stringify(PicksHub::Ask(*agent, request)),
              R"({"replyTo":1,"result":{"session":null,"picks":[]}})");
  }
  // Unlike take, which answers with an empty list, watch without a session is an error.
  EXPECT_EQ(
      js::Stringify(PicksHub::Ask(*agent, R"({"id":1,"op":"watch"})")),
      R"({"replyTo":1,"error":"no agent session found for this process"})");
}

}  // namespace
}  // namespace kst::hub
