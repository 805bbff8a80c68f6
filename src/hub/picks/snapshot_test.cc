/*
 * Runs the snapshot op against a hub in this process, with two line clients playing the agent and
 * the browser. Op() sends a request, answers the commands it causes in order and reads the reply;
 * PickSaved() first puts a pick with a saved snapshot in place. Browser() has to come before
 * PickSaved() and before any answered command, since its hello gives the connection the browser
 * role. Replies and commands are mostly compared as JSON text, so the order of keys counts too.
 * Steps within a test build on the tabs and files that earlier steps left.
 */
#include "hub/picks/snapshot.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "format/kst_cmd.h"
#include "format/lines.h"
#include "hub/clock.h"
#include "hub/picks/test_picks.h"
#include "js/json.h"

namespace kst::hub {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A hub with an agent (this test process, session s_<pid>) and a browser
// whose tabs are given with `tabs` (JSON, "SESSION" standing for the
// agent's session).
class SnapshotOpTest : public ::testing::Test {
 protected:
  // browser_ is only connected here and has no role until Browser() sends its hello; Errors needs
  // that state for its "not connected" case.
  void SetUp() override {
    agent_ = h_.Connect();
    Ask(*agent_, R"({"id":0,"op":"ensure","pid":)" + me_ + "}");
    browser_ = h_.Connect();
  }

  void Browser(const std::string& tabs) {
    Ask(*browser_,
        R"({"id":0,"op":"hello","role":"browser","tabs":)" + Own(tabs) + "}");
  }
  void Tabs(const std::string& tabs) {
    Ask(*browser_, R"({"id":0,"op":"tabs_update","tabs":)" + Own(tabs) + "}");
  }
  std::string Own(std::string text) const {
    // Searches from the start each time, which ends because session_ ("s_" and digits) never
    // contains the word replaced; 7 is that word's length.
    for (size_t at; (at = text.find("SESSION")) != std::string::npos;) {
      text.replace(at, 7, session_);
    }
    return text;
  }

  // Sends `request` (whose id is 1) as the agent; answers the browser
  // commands it causes, in order, with `answers` (each `"result":...` or
  // `"error":...`), noting them in cmds_; returns the reply.
  js::Value Op(const std::string& request,
               const std::vector<std::string>& answers = {}) {
    agent_->Send(Own(request));
    // Give exactly one answer per expected command: one too many waits for a command that does not
    // come, one too few leaves the op waiting for the browser.
    for (const std::string& answer : answers) {
      js::Value cmd = browser_->ReadUntil("type", "cmd");
      cmds_.push_back(cmd);
      // The answer is pasted in as a raw JSON member: `"error":"hidden"` for command X is sent as
      // {"replyTo":"X","error":"hidden"}.
      browser_->Send(R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) +
                     "\"," + answer + "}");
    }
    // Every request can use the id 1 because its reply is read here before the next one is sent.
    return agent_->ReadUntil("replyTo", 1);
  }
  // The last browser command, without its id.
  std::string LastCmd() {
    // cmds_ is not cleared between calls, so after an Op() without answers this still gives the
    // command of an earlier one. The id is dropped so that the rest can be compared with fixed
    // text.
    if (cmds_.empty()) return "(none)";
    js::Object cmd = js::Obj(cmds_.back()).Clone();
    cmd.Delete("cmdId");
    return js::Stringify(cmd);
  }
  // Whether the browser was sent no command (within a short while).
  bool NoCommand() {
    // ReadUntil gives undefined when the wait runs out, so a passing check takes the whole 200 ms.
    return browser_->ReadUntil("type", "cmd", milliseconds(200)).IsUndefined();
  }

  // Picks kst_<n> in tab 5 for this agent; its automatic snapshot is
  // answered with `html` (or left unanswered when empty).
  void PickSaved(const std::string& html) {
    // `html` goes into the JSON unescaped, here and in the answer below, so it must hold no double
    // quote or backslash; that is why the tests write attributes as id=a.
    browser_->Send(Own(
        R"({"id":"p","op":"pick","session":"SESSION","tabId":5,"data":{"tag":"b","selector":"#a","url":"http://x/"},"png":")" +
        std::string(kPngBase64) + R"("})"));
    js::Value cmd = browser_->ReadUntil("type", "cmd");
    EXPECT_EQ(js::Get(cmd, "cmd"), js::Value("snapshot"));
    // Returns without waiting for the hub to save the answer; a snapshot request sent next relies
    // on the op waiting for the pick's background work.
    browser_->Send(R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) +
                   R"(","result":{"html":")" + html + R"(","meta":{"v":1}}})");
  }

  static js::Value Ask(testkit::LineClient& c, const std::string& request) {
    return PicksHub::Ask(c, request);
  }

  // Declared before the clients so that it is destroyed after them: they close while the hub still
  // lives.
  PicksHub h_;
  // Must stay above session_, whose initializer reads it.
  const std::string me_ = std::to_string(getpid());
  const std::string session_ = "s_" + me_;
  std::unique_ptr<testkit::LineClient> agent_;
  std::unique_ptr<testkit::LineClient> browser_;
  std::vector<js::Value> cmds_;
};

TEST_F(SnapshotOpTest, Errors) {
  const std::string needs_id =
      js::Stringify(js::Value(format::NeedsID("snapshot")));
  // These run before any hello, so no browser can be asked. A pick of 0 and an empty selector
  // count as not given. The j delimiter is needed where a message contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  const std::pair<std::string, std::string> before_browser[] = {
      {R"({"id":1,"op":"snapshot","pick":0,"selector":""})", needs_id},
      {R"({"id":1,"op":"snapshot","pick":"kst_9"})",
       R"j("no pick kst_9 (the hub keeps the last 200)")j"},
      {R"({"id":1,"op":"snapshot","pick":9})",
       R"j("no pick 9 (the hub keeps the last 200)")j"},
      // No session, or a session without tabs.
      {R"({"id":1,"op":"snapshot","selector":"#a"})",
       R"("no tab assigned to this session; pass --tab <id>")"},
      {R"({"id":1,"op":"snapshot","selector":"#a","pid":)" + me_ + "}",
       R"("no tab assigned to this session; pass --tab <id>")"},
      {R"({"id":1,"op":"snapshot","selector":"#a","tabId":5})",
       R"("browser extension is not connected")"},
  };
  for (const auto& [request, error] : before_browser) {
    EXPECT_EQ(js::Stringify(Op(request)),
              R"({"replyTo":1,"error":)" + error + "}")
        << request;
  }
  // An active tab of another session is no fallback: the session still has none of its own.
  Browser(R"([{"tabId":5,"session":"s_other","active":true}])");
  EXPECT_EQ(
      js::Stringify(
          Op(R"({"id":1,"op":"snapshot","selector":"#a","pid":)" + me_ + "}")),
      R"({"replyTo":1,"error":"no tab assigned to this session; pass --tab <id>"})");
  // A tab named outright needs no session, even though s_other owns it, and the browser's error
  // reaches the agent word for word.
  EXPECT_EQ(
      js::Stringify(Op(R"({"id":1,"op":"snapshot","selector":"#a","tabId":5})",
                       {R"("error":"no tab with id 5")"})),
      R"({"replyTo":1,"error":"no tab with id 5"})");
}

TEST_F(SnapshotOpTest, OfASelectorInATabOfTheSession) {
  Browser(
      R"([{"tabId":4,"session":"SESSION","url":"http://a/"},{"tabId":6,"session":"s_other","active":true},{"tabId":7,"session":"SESSION","active":true}])");
  // With both given, the selector wins: kst_9 does not exist, yet there is no error and the
  // reply's pick is null.
  js::Value reply = Op(R"({"id":1,"op":"snapshot","pid":)" + me_ +
                           R"(,"selector":".card","pick":"kst_9"})",
                       {R"("result":{"html":"<p>x</p>","meta":{"m":1}})"});
  // Tab 7 is the only one both active and of this session; 4 is not active and 6 belongs to
  // s_other.
  EXPECT_EQ(LastCmd(),
            R"({"type":"cmd","cmd":"snapshot","tabId":7,"selector":".card"})");
  const std::string id = js::Str(js::Get(reply, "result", "id"));
  EXPECT_TRUE(RE2::FullMatch(id, R"(snap_\d+)")) << id;
  EXPECT_EQ(
      js::Stringify(reply),
      R"({"replyTo":1,"result":{"id":")" + id +
          R"(","html":"<p>x</p>","meta":{"m":1},"stored":false,"pick":null,"shot":null,"png":null}})");
  // The 8 bytes of html are logged as 0 KB.
  EXPECT_EQ(h_.t().log().Lines("snapshot " + id + " .card 0 KB").size(), 1u)
      << h_.t().log().Text();

  // No active tab: the first of the session's. An answer that is no
  // object reads as an empty one.
  Tabs(R"([{"tabId":4,"session":"SESSION"},{"tabId":7,"session":"SESSION"}])");
  reply = Op(R"({"id":1,"op":"snapshot","pid":)" + me_ + R"(,"selector":"b"})",
             {R"("result":"odd")"});
  EXPECT_EQ(LastCmd(),
            R"({"type":"cmd","cmd":"snapshot","tabId":4,"selector":"b"})");
  const std::string second = js::Str(js::Get(reply, "result", "id"));
  EXPECT_NE(second, id);
  // html and meta are left out, not null, when the answer has none.
  EXPECT_EQ(js::Stringify(reply),
            R"({"replyTo":1,"result":{"id":")" + second +
                R"(","stored":false,"pick":null,"shot":null,"png":null}})");

  // A tab given as text is sent as a number; motion is passed on.
  Op(R"({"id":1,"op":"snapshot","selector":"b","tabId":"12","motion":1})",
     {R"("result":{"html":""})"});
  // Tab 12 is in no list the browser sent; the command goes out all the same.
  EXPECT_EQ(
      LastCmd(),
      R"({"type":"cmd","cmd":"snapshot","tabId":12,"selector":"b","motion":true})");
}

TEST(SelectorSnapshotIdTest, TwoInOneMillisecondDiffer) {
  const double now = Now();
  const std::string a = SelectorSnapshotId(now);
  const std::string b = SelectorSnapshotId(now);
  // A clock set back by 5 s must still give a higher number than the id before.
  const std::string c = SelectorSnapshotId(now - 5000);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  int64_t na = 0, nb = 0, nc = 0;
  ASSERT_TRUE(RE2::FullMatch(a, R"(snap_(\d+))", &na)) << a;
  ASSERT_TRUE(RE2::FullMatch(b, R"(snap_(\d+))", &nb)) << b;
  ASSERT_TRUE(RE2::FullMatch(c, R"(snap_(\d+))", &nc)) << c;
  // Not an equality: the last id is shared by the whole process, so selector snapshots of other
  // tests may have moved it past `now`.
  EXPECT_GE(na, static_cast<int64_t>(now));
  EXPECT_LT(na, nb);
  EXPECT_LT(nb, nc);
}

TEST_F(SnapshotOpTest, OfAPickReusesItsSavedSnapshot) {
  Browser(
      R"([{"tabId":5,"session":"SESSION","url":"http://x/","active":true}])");
  PickSaved("<b id=a>saved</b>");
  const std::string file = h_.home() + "/snapshots/picks/kst_1.html";
  // The tail that the whole replies below share, from the pick to the shot's path; each check adds
  // its own png.
  const std::string pick =
      R"("pick":{"id":"kst_1","createdAt":CREATED,"data":{"tag":"b","selector":"#a","url":"http://x/"},"react":null},"shot":")" +
      h_.Shot("kst_1") + "\"";
  // The creation time differs from run to run, so its first occurrence in the reply's text is
  // swapped for the word CREATED.
  auto shape = [&](const js::Value& reply) {
    std::string text = js::Stringify(reply);
    const std::string created =
        js::Stringify(js::Get(reply, "result", "pick", "createdAt"));
    if (size_t at = text.find(created); at != std::string::npos) {
      text.replace(at, created.size(), "CREATED");
    }
    return text;
  };

  // Waits for the automatic snapshot, then serves it without a command.
  EXPECT_EQ(
      shape(Op(R"({"id":1,"op":"snapshot","pick":"kst_1"})")),
      R"({"replyTo":1,"result":{"id":"kst_1","html":"<b id=a>saved</b>","meta":{"v":1},"stored":true,)" +
          pick + R"(,"png":null}})");
  // The reply above came from the saved file, so the only snapshot command was the automatic one
  // that PickSaved() answered.
  EXPECT_TRUE(NoCommand());

  // Motion while the tab still shows the pick's page: captured again,
  // not saved.
  EXPECT_EQ(
      shape(Op(R"({"id":1,"op":"snapshot","pick":"kst_1","motion":true})",
               {R"("result":{"html":"<b>moving</b>","meta":{"v":2}})"})),
      R"({"replyTo":1,"result":{"id":"kst_1","html":"<b>moving</b>","meta":{"v":2},"stored":false,)" +
          pick + R"(,"png":null}})");
  EXPECT_EQ(
      LastCmd(),
      R"({"type":"cmd","cmd":"snapshot","tabId":5,"selector":"#a","url":"http://x/","motion":true})");
  // The capture with motion went to the reply alone; the saved file keeps the still one.
  EXPECT_EQ(*ReadFile(file), "<b id=a>saved</b>");
  EXPECT_EQ(h_.t().log().Lines("snapshot (motion) kst_1 #a 0 KB").size(), 1u);

  // Motion that fails: the saved one, and a log line.
  EXPECT_EQ(
      js::Get(Op(R"({"id":1,"op":"snapshot","pick":"kst_1","motion":true})",
                 {R"("error":"frozen")"}),
              "result", "stored"),
      js::Value(true));
  EXPECT_EQ(
      h_.t()
          .log()
          .Lines(
              "snapshot with motion failed; using the stored one kst_1 frozen")
          .size(),
      1u);

  // The tab has moved on to another page: the saved one, nothing asked.
  Tabs(R"([{"tabId":5,"session":"SESSION","url":"http://y/","active":true}])");
  // Op() gets no answers here, so the reply has to come without the browser.
  EXPECT_EQ(
      js::Get(Op(R"({"id":1,"op":"snapshot","pick":"kst_1","motion":true})"),
              "result", "html"),
      js::Value("<b id=a>saved</b>"));
  EXPECT_TRUE(NoCommand());

  // The saved file is gone: forgotten, taken afresh and saved again.
  fs::remove(file);
  EXPECT_EQ(js::Get(Op(R"({"id":1,"op":"snapshot","pick":"kst_1"})",
                       {R"("result":{"html":"<b>again</b>","meta":{"v":3}})"}),
                    "result", "stored"),
            js::Value(false));
  EXPECT_EQ(
      LastCmd(),
      R"({"type":"cmd","cmd":"snapshot","tabId":5,"selector":"#a","url":"http://x/"})");
  // Read straight after the reply, so the file must be written before the reply is sent.
  EXPECT_EQ(*ReadFile(file), "<b>again</b>");
  js::Value again = Op(R"({"id":1,"op":"snapshot","pick":"kst_1"})");
  EXPECT_EQ(js::Get(again, "result", "stored"), js::Value(true));
  // 3 and not 1: the saved meta was replaced together with the html.
  EXPECT_EQ(js::Get(again, "result", "meta", "v"), js::Value(3));

  // A fresh screenshot asked for: the browser's png, or null when it fails.
  EXPECT_EQ(
      js::Get(Op(R"({"id":1,"op":"snapshot","pick":"kst_1","freshShot":true})",
                 {R"("result":{"png":"iVBOR"})"}),
              "result", "png"),
      js::Value("iVBOR"));
  // The html came from the saved file, so the screenshot is the only command.
  EXPECT_EQ(
      LastCmd(),
      R"({"type":"cmd","cmd":"shot","tabId":5,"selector":"#a","url":"http://x/"})");
  // A failed screenshot does not fail the op; the rest of the reply is still given.
  EXPECT_EQ(
      js::Get(Op(R"({"id":1,"op":"snapshot","pick":"kst_1","freshShot":true})",
                 {R"("error":"hidden")"}),
              "result", "png"),
      js::Value(js::null));
  EXPECT_EQ(h_.t().log().Lines("share screenshot failed kst_1 hidden").size(),
            1u);
}

TEST_F(SnapshotOpTest, TheTextFormInParts) {
  Browser(
      R"([{"tabId":5,"session":"SESSION","url":"http://x/","active":true}])");
  // About 200 KB of sections: several parts.
  std::string body;
  // Each section has 1,027 characters plus the digits of its number, 205,890 in all. The class is
  // unquoted because the body is pasted into JSON.
  for (int i = 0; i < 200; ++i) {
    body += "<section class=s" + std::to_string(i) + ">" +
            std::string(1000, 'x') + "</section>";
  }
  PickSaved("<html><body>" + body + "</body></html>");
  js::Value last =
      Op(R"({"id":1,"op":"snapshot","pick":"kst_1","text":true,"part":99})");
  const js::Value parts = js::Get(last, "result", "parts");
  // Stops here if parts is missing, since the next check reads it as a number.
  ASSERT_TRUE(parts.IsNumber()) << js::Stringify(last);
  EXPECT_GE(parts.AsNumber(), 3);
  // Part 99 is past the end and is brought back to the last one.
  EXPECT_EQ(js::Get(last, "result", "part"), parts);
  EXPECT_NE(
      js::Str(js::Get(last, "result", "html")).find("This is the last part."),
      std::string::npos);

  // A part that is absent, 0 or not a number reads as the first; text given as 1 counts as true.
  for (const char* asked : {"", R"(,"part":0)", R"(,"part":"x")"}) {
    js::Value first = Op(R"({"id":1,"op":"snapshot","pick":"kst_1","text":1)" +
                         std::string(asked) + "}");
    EXPECT_EQ(js::Get(first, "result", "part"), js::Value(1)) << asked;
    const std::string text = js::Str(js::Get(first, "result", "html"));
    EXPECT_TRUE(text.starts_with("<!--\nKestrine snapshot kst_1"))
        << text.substr(0, 200);
    EXPECT_NE(text.find("Next: " + format::KstCmd() +
                        " snapshot kst_1 --text --part 2."),
              std::string::npos);
    // The keys in their order.
    std::string keys;
    for (const std::string& k : js::Obj(js::Get(first, "result")).Keys()) {
      keys += k + " ";
    }
    // part and parts sit between html and meta, and png is present even when null. The final space
    // comes from the loop.
    EXPECT_EQ(keys, "id html part parts meta stored pick shot png ");
  }

  // Of a selector, part N is had by asking again.
  js::Value selector =
      Op(R"({"id":1,"op":"snapshot","selector":"body","tabId":5,"text":true})",
         {R"("result":{"html":")" + body + R"("})"});
  // A selector's snapshot is not saved, so the hint repeats the command instead of naming an id as
  // a pick's does.
  EXPECT_NE(js::Str(js::Get(selector, "result", "html"))
                .find("Next: the same command with --part 2 (captures the "
                      "element again)."),
            std::string::npos);
}

}  // namespace
}  // namespace kst::hub
