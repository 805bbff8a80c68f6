// Black-box tests of picks: the real `kst hub` in a temporary home, a fake
// browser extension and agents speaking to it over its socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "format/batch.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Builds a pick request that names no session. `extra` is spliced in right after the png's closing
// quote, so it must bring its own leading comma: `,"id":1` gives `...","id":1}`, and the empty
// default closes the object at once and leaves the request without an id.
std::string PickWithShot(const std::string& extra = "") {
  return R"({"op":"pick","tabId":3,"data":{"tag":"button","name":"Save","url":"http://localhost:3000/"},"png":")" +
         std::string(kPngBase64) + "\"" + extra + "}";
}

// Each test gets its own home and its own hub, so the ids of its picks start at kst_1. The tests
// rely on that when they spell out ids and file names.
class PicksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<HubProcess>(home_.path());
    ASSERT_TRUE(hub_->WaitListening()) << hub_->Log();
  }
  // The path where the hub is expected to keep the picture of pick n: Shot(2) is shots/kst_2.png
  // under the home. BadPicksLoseNothingElse also uses it to plant files there before the hub
  // writes any.
  std::string Shot(int n) const {
    return home_.Sub("shots/kst_" + std::to_string(n) + ".png");
  }

  // Declared before hub_, because members are destroyed in reverse order: the hub process object
  // goes first, then the directory it was given.
  testkit::TempDir home_;
  std::unique_ptr<HubProcess> hub_;
};

TEST_F(PicksE2E, WithNoAgentSessionAPickGoesToTheClipboard) {
  auto browser = hub_->Connect();
  js::Value reply = AskReply(*browser, PickWithShot(R"(,"id":1)"));
  const std::string md = home_.Sub("shots/kst_1.md");
  // The raw strings need the delimiter j because copiedText ends in `)"`, which would close a
  // plain R"( literal too early.
  EXPECT_EQ(
      js::Stringify(reply),
      R"j({"replyTo":1,"result":{"id":"kst_1","session":"clipboard","label":"Clipboard","copiedText":"[element #1]()j" +
          md + R"j()"}})j");
  struct stat st;
  // No wait here, unlike for the text file below: the picture must already be on disk when the
  // reply arrives.
  ASSERT_EQ(stat(Shot(1).c_str(), &st), 0) << hub_->Log();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written off the hub lock, soon after the reply.
  ASSERT_TRUE(testkit::WaitUntil([&] { return ReadFile(md).has_value(); }));
  const std::string text = *ReadFile(md);
  EXPECT_NE(text.find("[element #1] <button> \"Save\""), std::string::npos)
      << text;
  EXPECT_NE(text.find(Shot(1)), std::string::npos) << text;
  // The last word stands where the pick's selector goes. PickWithShot sends none, hence
  // "undefined"; the pick in APickReachesItsAgent logs "#save" in that place.
  EXPECT_TRUE(hub_->WaitLogLine("pick kst_1 -> clipboard undefined"))
      << hub_->Log();
}

TEST_F(PicksE2E, APickReachesItsAgent) {
  // This test stands for the agent process.
  const std::string pid = std::to_string(getpid());
  const std::string session = "s_" + pid;

  auto agent = hub_->Connect();
  const js::Value ensured =
      AskReply(*agent, R"({"id":1,"op":"ensure","pid":)" + pid + "}");
  EXPECT_EQ(js::Get(ensured, "result", "id"), js::Value(session));
  // Taken from the hub's own answer rather than spelled out, then compared with the label in the
  // pick's reply.
  const std::string label = js::Str(js::Get(ensured, "result", "label"));
  // The watcher and the desktop must both be registered before the pick is sent, since the notices
  // they are checked for are sent out when it arrives.
  auto watcher = hub_->Connect();
  EXPECT_EQ(
      js::Get(AskReply(*watcher, R"({"id":1,"op":"watch","pid":)" + pid + "}"),
              "result", "id"),
      js::Value(session));
  auto desktop = hub_->Connect();
  AskReply(*desktop, R"({"id":1,"op":"hello","role":"desktop"})");
  auto browser = hub_->Connect();
  AskReply(*browser, R"({"id":1,"op":"hello","role":"browser"})");

  // The extension's pick, with its screenshot, for the agent's session.
  browser->Send(
      R"({"id":2,"op":"pick","session":")" + session +
      R"(","tabId":3,"data":{"tag":"button","name":"Save","selector":"#save","url":"http://localhost:3000/","content":"Save"},"png":")" +
      std::string(kPngBase64) + R"("})");
  js::Value reply = browser->ReadUntil("replyTo", 2);
  EXPECT_EQ(js::Stringify(reply),
            R"({"replyTo":2,"result":{"id":"kst_1","session":")" + session +
                R"(","label":")" + label + R"("}})");
  // The hub asks the browser for the element's snapshot as soon as it has
  // answered.
  js::Value cmd = browser->ReadUntil("type", "cmd");
  // The hub chooses cmdId, so it is copied from the command itself; everything else, the order of
  // the keys included, is compared exactly.
  EXPECT_EQ(
      js::Stringify(cmd),
      R"({"type":"cmd","cmdId":")" + js::Str(js::Get(cmd, "cmdId")) +
          R"(","cmd":"snapshot","tabId":3,"selector":"#save","url":"http://localhost:3000/"})");
  struct stat st;
  ASSERT_EQ(stat(Shot(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  js::Value pending = watcher->ReadValue();
  EXPECT_EQ(js::Get(pending, "type"), js::Value("pending"));
  EXPECT_EQ(js::Get(pending, "session"), js::Value(session));
  EXPECT_EQ(js::Get(pending, "picked", "id"), js::Value("kst_1"));

  // This answer and the take below travel on different connections, so the hub may see them in
  // either order. A take waits a while for a pick's unfinished snapshot, which is why "snapshot"
  // can be expected to be true and not "pending".
  browser->Send(
      R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) +
      R"(","result":{"html":"<button id=save>Save</button>","meta":{}}})");
  // Of the three ids only kst_1 is a pick: kst_9 does not exist and 1 is not a string. Both are
  // passed over without an error, so exactly one pick comes back.
  js::Value taken = AskReply(
      *agent, R"({"id":2,"op":"take","pid":)" + pid +
                  R"(,"prompt":"fix [element #1]","ids":["kst_1","kst_9",1]})");
  EXPECT_EQ(js::Get(taken, "result", "session", "lastPrompt"),
            js::Value("fix [element #1]"));
  const js::Array& picks = js::Arr(js::Get(taken, "result", "picks"));
  ASSERT_EQ(picks.size(), 1u) << js::Stringify(taken);
  EXPECT_EQ(js::Get(picks[0], "shot"), js::Value(Shot(1)));
  EXPECT_EQ(js::Get(picks[0], "snapshot"), js::Value(true));
  EXPECT_TRUE(fs::exists(home_.Sub("snapshots/picks/kst_1.html")));
  // The prompt text an agent gets for it.
  const std::string context = format::Context(picks);
  EXPECT_NE(context.find("[element #1] <button> \"Save\""), std::string::npos)
      << context;
  EXPECT_NE(context.find(Shot(1)), std::string::npos) << context;

  // The desktop hears of the new pick once.
  EXPECT_EQ(js::Stringify(desktop->ReadUntil("type", "picks")),
            R"({"type":"picks","added":true})");
  // The read above consumed the first notice, so undefined after 300 ms means that no second one
  // followed.
  EXPECT_TRUE(
      desktop->ReadUntil("type", "picks", milliseconds(300)).IsUndefined());
  EXPECT_TRUE(hub_->WaitLogLine("pick kst_1 -> " + session + " #save"))
      << hub_->Log();
}

TEST_F(PicksE2E, The201stPickTakesTheFirstWithItsFile) {
  auto browser = hub_->Connect();
  for (int i = 1; i <= 200; ++i) browser->Send(PickWithShot());
  // One line comes back for each request, even though none had an id. Reading all 200 makes sure
  // the hub has handled every pick before the files are looked at.
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(browser->ReadLine());
  EXPECT_TRUE(fs::exists(Shot(1)));
  js::Value reply = AskReply(*browser, PickWithShot(R"(,"id":201)"));
  EXPECT_EQ(js::Get(reply, "result", "id"), js::Value("kst_201"));
  // The old file may be removed a little after the reply to pick 201, so its absence is waited
  // for.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !fs::exists(Shot(1)); }));
  EXPECT_TRUE(fs::exists(Shot(2)));
  EXPECT_TRUE(fs::exists(Shot(201)));
  EXPECT_EQ(
      js::Stringify(
          AskReply(*browser, R"({"id":2,"op":"pick_text","pick":"kst_1"})")),
      R"j({"replyTo":2,"error":"no pick kst_1 (the hub keeps the last 200)"})j");
  // kst_2 is now the oldest pick kept, the other side of the boundary: 201 picks less the last 200
  // leaves out just kst_1.
  EXPECT_EQ(
      js::Get(AskReply(*browser, R"({"id":3,"op":"pick_text","pick":"kst_2"})"),
              "result", "text"),
      js::Value("[element #2](" + home_.Sub("shots/kst_2.md") + ")"));
  EXPECT_EQ(js::Get(AskReply(*browser, R"({"id":4,"op":"status"})"), "result",
                    "picks"),
            js::Value(200));
}

// A plain TEST without the fixture, because this hub has to be started with an environment of its
// own.
TEST(PicksClipboardE2E, ACopyWaitingAtExitStillLands) {
  // A slow clipboard tool (an xclip that takes its time) is still busy
  // with the first copy when the hub is told to stop; the second copy,
  // waiting behind it, must reach the clipboard all the same.
  testkit::TempDir home;
  testkit::TempDir tools;
  const std::string board = tools.Sub("board");
  fs::permissions(tools.Write("xclip",
                              "#!/bin/sh\n"
                              "case \"$3\" in -out) cat '" +
                                  board +
                                  "' 2>/dev/null;;\n"
                                  "*) sleep 0.3; cat > '" +
                                  board + ".tmp' && mv '" + board + ".tmp' '" +
                                  board + "';; esac\n"),
                  fs::perms::owner_all);
  HubProcess hub(home.path(),
                 {{"KESTRINE_CLIPBOARD_FILE", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"DISPLAY", ":0"},
                  {"PATH", tools.path() + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto browser = hub.Connect();
  EXPECT_EQ(
      js::Get(AskReply(*browser, PickWithShot(R"(,"id":1)")), "result", "id"),
      js::Value("kst_1"));
  EXPECT_EQ(
      js::Get(AskReply(*browser, PickWithShot(R"(,"id":2)")), "result", "id"),
      js::Value("kst_2"));
  browser->Send(R"({"id":3,"op":"shutdown"})");
  EXPECT_EQ(hub.WaitExit(), 0) << hub.Log();
  std::string text;
  // The wait goes on after the hub has exited, as the last copy may land later than that. Until
  // the first rename there is no board to read, and the text counts as empty.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    Result<std::string> r = ReadFile(board);
    text = r ? *r : "";
    return text.find("[element #2]") != std::string::npos;
  })) << text;
  // The tool replaces the board instead of adding to it, so finding #1 next to #2 shows that the
  // second copy carried both picks.
  EXPECT_NE(text.find("[element #1]"), std::string::npos) << text;
}

TEST_F(PicksE2E, BadPicksLoseNothingElse) {
  // Pictures of an earlier hub run under the names of this run's picks.
  for (int n = 1; n <= 4; ++n) {
    // The known text tells a file left alone from one the hub has overwritten.
    ASSERT_TRUE(WriteFileAtomic(Shot(n), "earlier run", 0600));
  }
  auto browser = hub_->Connect();
  struct Case {
    std::string request;
    std::string want;  // the reply
    bool shot_saved;
  };
  // Case n must become pick kst_n, so the order matters: the ids in the wanted replies and the
  // planted files both depend on it. With narrate, given as true or as 1, the reply has a null
  // label and neither session nor copiedText.
  const Case cases[] = {
      {R"({"id":1,"op":"pick","png":"not base64!","data":{"content":42}})",
       R"j({"replyTo":1,"result":{"id":"kst_1","session":"clipboard","label":"Clipboard","copiedText":"[element #1]()j" +
           home_.Sub("shots/kst_1.md") + R"j()"}})j",
       false},
      {R"({"id":2,"op":"pick","png":7,"data":"not an object","narrate":1})",
       R"({"replyTo":2,"result":{"id":"kst_2","label":null}})", false},
      {R"({"id":3,"op":"pick","narrate":true})",
       R"({"replyTo":3,"result":{"id":"kst_3","label":null}})", false},
      {R"({"id":4,"op":"pick","narrate":true,"png":")" +
           std::string(kPngBase64) + R"("})",
       R"({"replyTo":4,"result":{"id":"kst_4","label":null}})", true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(js::Stringify(AskReply(*browser, k.request)), k.want);
  }
  EXPECT_TRUE(hub_->WaitLogLine(
      "pick kst_1 screenshot not saved: the png is not base64"))
      << hub_->Log();
  // Only the good picture replaced its old namesake; the others are left
  // as they were, and no pick points at them.
  EXPECT_EQ(*ReadFile(Shot(1)), "earlier run");
  EXPECT_EQ(*ReadFile(Shot(2)), "earlier run");
  EXPECT_NE(*ReadFile(Shot(4)), "earlier run");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return ReadFile(home_.Sub("shots/kst_1.md")).has_value(); }));
  const std::string md = *ReadFile(home_.Sub("shots/kst_1.md"));
  // The planted picture still exists under this pick's name, so a path built from the id alone
  // would lead the agent to a picture of something else.
  EXPECT_EQ(md.find(Shot(1)), std::string::npos) << md;
  // Reading the pick whose content was not a text says why it cannot.
  js::Value read = AskReply(*browser, R"({"id":5,"op":"read","pick":"kst_1"})");
  EXPECT_TRUE(js::Str(js::Get(read, "error"))
                  .starts_with("kst_1 was picked with an older extension"))
      << js::Stringify(read);
}

}  // namespace
}  // namespace kst::e2e
