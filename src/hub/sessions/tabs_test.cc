#include "hub/sessions/tabs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "hub/clock.h"
#include "hub/picks/picks.h"
#include "hub/picks/test_picks.h"
#include "js/json.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;

// A pid that names no process.
constexpr int64_t kGonePid = 2147480000;

class TabsTest : public ::testing::Test {
 protected:
  void SetUp() override { agent_ = h_.Connect(); }

  // Connects a browser with `tabs` (JSON; "SESSION" stands for this test
  // process's session).
  std::unique_ptr<testkit::LineClient> Browser(std::string tabs,
                                               bool uplink = false) {
    for (size_t at; (at = tabs.find("SESSION")) != std::string::npos;) {
      tabs.replace(at, 7, session_);
    }
    auto b = h_.Connect();
    PicksHub::Ask(*b, R"({"id":0,"op":"hello","role":"browser","tabs":)" +
                          tabs + (uplink ? R"(,"uplink":true})" : "}"));
    return b;
  }

  // Sends `request` as the agent; the browser `b` answers the command that
  // follows with `answer`; returns the command (without its id) and the
  // reply.
  std::pair<std::string, std::string> Via(testkit::LineClient& b,
                                          const std::string& request,
                                          const std::string& answer) {
    agent_->Send(request);
    js::Value cmd = b.ReadUntil("type", "cmd");
    b.Send(R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) + "\"," + answer +
           "}");
    js::Object shown = js::Obj(cmd).Clone();
    shown.Delete("cmdId");
    return {js::Stringify(js::Value(shown)),
            js::Stringify(agent_->ReadUntil("replyTo", 1))};
  }

  std::string Ask(const std::string& request) {
    return js::Stringify(PicksHub::Ask(*agent_, request));
  }

  PicksHub h_;
  const std::string me_ = std::to_string(getpid());
  const std::string session_ = "s_" + me_;
  std::unique_ptr<testkit::LineClient> agent_;
};

TEST_F(TabsTest, ActiveTabWithThePicksOfTheDay) {
  // Today: two web picks in tab 3, one in tab "3" (another value), a
  // desktop pick whose tab id does not count, a pick without a tab; and
  // yesterday's pick in tab 4.
  for (
      const char* pick : {
          R"({"op":"pick","tabId":4,"data":{"tag":"a"}})",
          R"({"op":"pick","tabId":3,"data":{"tag":"a"}})",
          R"({"op":"pick","tabId":9,"data":{"kind":"app","app":{"bundleId":"com.x.notes"}}})",
          R"({"op":"pick","tabId":3,"data":{"tag":"b"}})",
          R"({"op":"pick","tabId":"3","data":{"tag":"b"}})",
          R"({"op":"pick","tabId":null,"data":{"tag":"c"}})",
          R"({"op":"pick","data":{"kind":"app","app":{"bundleId":"com.x.mail"}}})",
          R"({"op":"pick","data":{"kind":"app","app":{"bundleId":"com.x.notes"}}})",
      }) {
    PicksHub::Ask(*agent_, pick);
  }
  h_.t().Task([&] {
    h_.hub().AssertHeld();
    FindPick(h_.hub(), "kst_1")->created_at = Now() - 25 * 3600 * 1000.0;
  });

  const std::string recent =
      R"("recent":{"tabs":[3,"3"],"apps":["com.x.notes","com.x.mail"]})";
  // No browser: no error.
  EXPECT_EQ(Ask(R"({"id":1,"op":"active_tab","tabs":true})"),
            R"({"replyTo":1,"result":{"tabId":null,)" + recent + "}}");
  EXPECT_EQ(Ask(R"({"id":1,"op":"active_tab"})"),
            R"({"replyTo":1,"result":{"tabId":null}})");

  // A linked machine's browser is not asked.
  auto uplink = Browser(R"([{"tabId":1,"active":true}])", true);
  EXPECT_EQ(Ask(R"({"id":1,"op":"active_tab"})"),
            R"({"replyTo":1,"result":{"tabId":null}})");

  auto b = Browser("[]");
  const std::vector<std::vector<std::string>> cases = {
      {R"({"id":1,"op":"active_tab","tabs":1})",
       R"("result":{"tabId":8,"url":"http://a/"})",
       R"({"type":"cmd","cmd":"active_tab","tabs":true})",
       R"({"replyTo":1,"result":{"tabId":8,"url":"http://a/",)" + recent +
           "}}"},
      // An answer that is no object reads as no tab.
      {R"({"id":1,"op":"active_tab"})", R"("result":"none")",
       R"({"type":"cmd","cmd":"active_tab","tabs":false})",
       R"({"replyTo":1,"result":{"tabId":null}})"},
      {R"({"id":1,"op":"active_tab"})", R"("error":"no window")",
       R"({"type":"cmd","cmd":"active_tab","tabs":false})",
       R"({"replyTo":1,"error":"no window"})"},
  };
  for (const auto& c : cases) {
    auto [cmd, reply] = Via(*b, c[0], c[1]);
    EXPECT_EQ(cmd, c[2]) << c[0];
    EXPECT_EQ(reply, c[3]) << c[0];
  }
}

TEST_F(TabsTest, OpenInATabOfTheSession) {
  EXPECT_EQ(
      Ask(R"({"id":1,"op":"open","url":"http://a/","pid":)" +
          std::to_string(kGonePid) + "}"),
      R"({"replyTo":1,"error":"no agent session found for this process"})");
  EXPECT_EQ(Ask(R"({"id":1,"op":"open","url":"http://a/","pid":)" + me_ + "}"),
            R"({"replyTo":1,"error":"browser extension is not connected"})");
  auto b = Browser("[]");
  auto [cmd, reply] =
      Via(*b, R"({"id":1,"op":"open","url":"http://a/","pid":)" + me_ + "}",
          R"("result":{"tabId":12})");
  EXPECT_EQ(cmd, R"({"type":"cmd","cmd":"open","url":"http://a/","session":")" +
                     session_ + R"("})");
  EXPECT_EQ(reply, R"({"replyTo":1,"result":{"tabId":12}})");

  // An address past its bound never reaches the browser, whose frames
  // stop at 1 MiB; one at the bound does.
  const std::string at_bound = "http://a/" + std::string(65536 - 9, 'a');
  EXPECT_EQ(
      Ask(R"({"id":2,"op":"open","url":")" + at_bound + R"(a","pid":)" + me_ +
          "}"),
      R"j({"replyTo":2,"error":"the address is too long (65537 bytes; at most 65536)"})j");
  auto [cmd3, reply3] = Via(
      *b,
      R"({"id":1,"op":"open","url":")" + at_bound + R"(","pid":)" + me_ + "}",
      R"("result":{"tabId":13})");
  EXPECT_EQ(cmd3, R"({"type":"cmd","cmd":"open","url":")" + at_bound +
                      R"(","session":")" + session_ + R"("})");
  EXPECT_EQ(reply3, R"({"replyTo":1,"result":{"tabId":13}})");
}

TEST_F(TabsTest, TabAssignAndTheEverythingSetting) {
  const std::string settings = h_.home() + "/settings.json";
  auto everything = [&] {
    const js::Value file =
        js::Parse(ReadFile(settings).value_or("{}")).value_or(js::Value());
    const js::Value& v = js::Get(file, "everything");
    return v.IsUndefined() ? std::string("(none)") : js::Stringify(v);
  };
  // Without a browser: everything is still set (and cleared) ...
  EXPECT_EQ(Ask(R"({"id":1,"op":"tab_assign","session":"s_7","all":true})"),
            R"({"replyTo":1,"result":{"tabs":0}})");
  EXPECT_EQ(everything(), R"("s_7")");
  EXPECT_EQ(Ask(R"({"id":1,"op":"tab_assign","session":null,"all":1})"),
            R"({"replyTo":1,"result":{"tabs":0}})");
  EXPECT_EQ(everything(), "(none)");
  // ... but one tab cannot be.
  EXPECT_EQ(Ask(R"({"id":1,"op":"tab_assign","session":"s_7","tabId":3})"),
            R"({"replyTo":1,"error":"browser extension is not connected"})");
  EXPECT_EQ(everything(), "(none)");

  auto b = Browser("[]");
  auto [cmd, reply] =
      Via(*b, R"({"id":1,"op":"tab_assign","session":"s_7","tabId":3})",
          R"("result":{"tabs":1})");
  EXPECT_EQ(
      cmd,
      R"({"type":"cmd","cmd":"assign_active","session":"s_7","tabId":3,"all":false})");
  EXPECT_EQ(reply, R"({"replyTo":1,"result":{"tabs":1}})");
  std::tie(cmd, reply) =
      Via(*b, R"({"id":1,"op":"tab_assign","session":"","all":true})",
          R"("error":"no window")");
  EXPECT_EQ(
      cmd,
      R"({"type":"cmd","cmd":"assign_active","session":null,"tabId":null,"all":true})");
  EXPECT_EQ(reply, R"({"replyTo":1,"error":"no window"})");
}

TEST_F(TabsTest, TabsOfASessionAndPrompts) {
  const std::string gone = std::to_string(kGonePid);
  auto b = Browser(
      R"([{"tabId":1,"session":"SESSION"},{"tabId":2,"session":"s_)" + gone +
      R"("},{"tabId":3},{"tabId":4,"session":"SESSION","active":true}])");
  auto ids = [&](const std::string& request) {
    std::string out;
    const js::Value reply = PicksHub::Ask(*agent_, request);
    for (const js::Value& tab : js::Arr(js::Get(reply, "result"))) {
      out += js::Stringify(js::Get(tab, "tabId")) + " ";
    }
    return out;
  };
  EXPECT_EQ(ids(R"({"id":1,"op":"tabs","pid":)" + me_ + "}"), "1 4 ");
  // A process that has ended: the tabs of the id its session would have.
  EXPECT_EQ(ids(R"({"id":1,"op":"tabs","pid":)" + gone + "}"), "2 ");
  EXPECT_EQ(ids(R"({"id":1,"op":"tabs"})"), "1 2 3 4 ");

  EXPECT_EQ(Ask(R"({"id":1,"op":"prompt","prompt":"x","pid":)" + gone + "}"),
            R"({"replyTo":1,"result":null})");
  js::Value shown = PicksHub::Ask(
      *agent_,
      R"({"id":1,"op":"prompt","prompt":"  fix   the\nbutton ","pid":)" + me_ +
          "}");
  EXPECT_EQ(js::Get(shown, "result", "id"), js::Value(session_));
  EXPECT_EQ(js::Str(js::Get(shown, "result", "lastPrompt")),
            " fix the button ");
  EXPECT_TRUE(js::Get(shown, "result", "lastPromptAt").IsNumber());
}

}  // namespace
}  // namespace kst::hub
