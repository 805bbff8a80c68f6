#include "hub/narration/narration_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.h"
#include "base/file.h"
#include "hub/picks/test_picks.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::hub {
namespace {

namespace fs = std::filesystem;

// A narration handed over by a linked machine moves only the picks that
// machine handed over itself for a narration not yet delivered, and only
// to this machine's own sessions.
TEST(NarrationIn, TakesOnlyItsOwnLinksHeldPicks) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  h.AddSession("s_2", "claude · web", "mini");
  auto up = h.Connect();
  ConnRef up_conn = h.LastConn();
  auto other_up = h.Connect();
  ConnRef other_conn = h.LastConn();
  auto watcher = h.Connect();
  ConnRef watcher_conn = h.LastConn();
  auto plain = h.Connect();
  h.t().Task([&] {
    h.hub().AssertHeld();
    up_conn->uplink = true;
    other_conn->uplink = true;
    watcher_conn->watch = "s_1";
  });
  const std::string narrated =
      R"({"op":"pick","narrate":true,"tabId":3,"data":{"tag":"a"}})";
  auto pick = [&](testkit::LineClient& c, int id, const std::string& body) {
    return js::Str(js::Get(PicksHub::Ask(c, R"({"id":)" + std::to_string(id) +
                                                "," + body.substr(1)),
                           "result", "id"));
  };
  EXPECT_EQ(pick(*up, 1, narrated), "kst_1");
  EXPECT_EQ(pick(*other_up, 2, narrated), "kst_2");
  // Delivered already: not held for a narration.
  EXPECT_EQ(pick(*up, 3, R"({"op":"pick","session":"s_1","data":{"tag":"b"}})"),
            "kst_3");

  struct Refused {
    testkit::LineClient* client;
    std::string request;
    std::string error;
  };
  const Refused refused[] = {
      {plain.get(), R"({"id":4,"op":"narration","session":"s_1","text":"x"})",
       "narration is for the machine with the browser"},
      {up.get(), R"({"id":5,"op":"narration","session":"s_2","text":"x"})",
       "no session s_2 here"},
      {up.get(), R"({"id":6,"op":"narration","session":"s_9","text":"x"})",
       "no session s_9 here"},
      {up.get(), R"({"id":7,"op":"narration","text":"x"})",
       "no session undefined here"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.request);
    const js::Value reply = PicksHub::Ask(*r.client, r.request);
    EXPECT_EQ(js::Get(reply, "error"), js::Value(r.error));
    EXPECT_TRUE(js::Get(reply, "code").IsUndefined());
  }

  EXPECT_EQ(js::Get(PicksHub::Ask(
                        *up, R"({"id":8,"op":"narration","session":"s_1",)"
                             R"("text":"look [element #1] [element #2]",)"
                             R"("picks":["kst_1","kst_2","kst_3","kst_99"]})"),
                    "result"),
            js::Value(true));
  const js::Value push = watcher->ReadUntil("type", "narration");
  EXPECT_EQ(js::Get(push, "text"), js::Value("look [element #1] [element #2]"));
  ASSERT_EQ(js::Arr(js::Get(push, "picks")).size(), 1u) << js::Stringify(push);
  EXPECT_EQ(js::Get(js::Arr(js::Get(push, "picks"))[0], "id"),
            js::Value("kst_1"));
  h.t().Task([&] {
    h.hub().AssertHeld();
    ASSERT_EQ(h.hub().narration.done.size(), 1u);
    EXPECT_EQ(h.hub().narration.done[0].id, "nr1");
    const auto& store = h.hub().picks.store;
    EXPECT_EQ(store[0]->session, "s_1");
    EXPECT_EQ(store[0]->narration, "nr1");
    EXPECT_FALSE(store[0]->narrate);
    // The other link's pick stays held where it was.
    EXPECT_TRUE(store[1]->narrate);
    EXPECT_EQ(store[1]->session, "");
    EXPECT_EQ(store[2]->narration, "");
  });
}

// A recording that cannot be written is not reported as kept, and only
// the device's text can finish its narration.
TEST(NarrateStop, ARecordingNotWrittenIsNotKept) {
  PicksHub h;
  testkit::ScopedEnv home("KESTRINE_HOME", h.home());
  testkit::ScopedEnv xai("XAI_API_KEY", std::nullopt);
  testkit::ScopedEnv together("TOGETHER_API_KEY", std::nullopt);
  testkit::ScopedEnv accounts("KESTRINE_ACCOUNTS_URL", "http://127.0.0.1:9");
  // A file where the folder of kept recordings belongs.
  ASSERT_TRUE(WriteFileAtomic(h.home() + "/narrations", "x"));
  auto c = h.Connect();
  const std::string id = js::Str(js::Get(
      PicksHub::Ask(*c, R"({"id":1,"op":"narrate_start"})"), "result", "id"));
  const js::Value failed =
      PicksHub::Ask(*c, R"({"id":2,"op":"narrate_stop","narration":")" + id +
                            R"(","audio":")" + EncodeBase64("RIFF") + "\"}");
  EXPECT_EQ(js::Get(failed, "code"), js::Value("narrate_signed_out"));
  EXPECT_EQ(js::Stringify(js::Get(failed, "data")),
            R"({"kept":false,"narration":")" + id + R"(","file":""})");
  EXPECT_EQ(
      h.t().log().Lines("narrate " + id + " recording not written:").size(), 1u)
      << h.t().log().Text();

  const js::Value again = PicksHub::Ask(
      *c, R"({"id":3,"op":"narrate_retry","narration":")" + id + "\"}");
  EXPECT_NE(js::Str(js::Get(again, "error")).find("could not be saved"),
            std::string::npos)
      << js::Stringify(again);
  const js::Value done =
      PicksHub::Ask(*c, R"({"id":4,"op":"narrate_retry","narration":")" + id +
                            R"(","text":"make it blue"})");
  EXPECT_EQ(js::Get(done, "result", "text"), js::Value("make it blue"))
      << js::Stringify(done);
  EXPECT_EQ(js::Get(done, "result", "session"), js::Value("clipboard"));
}

}  // namespace
}  // namespace kst::hub
