// The chip rule, the hook's output, and the real `kst hook` run as an
// agent runs it, against a fake hub in a temporary home.
#include "hook/hook.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "format/batch.h"
#include "hook/chips.h"
#include "hook/module.h"
#include "js/json.h"
#include "testkit/background.h"
#include "testkit/line_client.h"
#include "testkit/line_server.h"
#include "testkit/testkit.h"

namespace kst::hook {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using Ids = std::vector<std::string>;

// `text` with every "picked <n>s ago" made "picked Ns ago".
std::string Ageless(const std::string& text) {
  std::string out = text;
  RE2::GlobalReplace(&out, R"(picked \d+s ago)", "picked Ns ago");
  return out;
}

double NowMs() {
  return static_cast<double>(
      std::chrono::duration_cast<milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A public pick object, 12 s old (its age prints the same however slow
// the test runs, within half a second).
js::Value Pick(int n, js::Value shot) {
  const std::string id = "kst_" + std::to_string(n);
  return js::NewObject(
      "id", id, "session", "s1", "url", "http://localhost:3000/a", "title",
      "Shop", "createdAt", NowMs() - 12000, "data",
      js::NewObject("tag", "button", "name", "Save " + std::to_string(n),
                    "selector", "#save" + std::to_string(n), "url",
                    "http://localhost:3000/a"),
      "react", nullptr, "shot", shot, "readable", false);
}

TEST(ChipIDsTest, FindsEachChipOnceInOrder) {
  const struct {
    std::string text;
    Ids want;
  } cases[] = {
      {"[element #3], [kst_3] and [kst_5 button Save]", {"kst_3", "kst_5"}},
      {"[element #007]", {"kst_007"}},
      {"[kst_4]next to text", {"kst_4"}},
      {"[element 4] and an unclosed [kst_4", {}},
      {"[kst_6 label\nover two lines]", {}},
      {"[kst_7 ]", {"kst_7"}},
      {"[kst_8x] [element #9 ] [[element #10]]", {"kst_10"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChipIDs(c.text), c.want) << c.text;
  }

  RegisterModule();
  const bridge::Module& module = bridge::Modules().at("hook.js");
  const std::string arg = R"("see [element #2] [kst_1 a]")";
  auto ids = module.at("chipIds").fn(std::span(&arg, 1));
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(js::Stringify(*ids), R"(["kst_2","kst_1"])");
}

TEST(ChipIDsTest, AgreesWithTheChipPattern) {
  // The chip form as a regular expression: the scanner must find exactly
  // what it finds, left to right without overlaps.
  const RE2 chip(R"(\[(?:element #(\d+)|kst_(\d+)(?: [^\]\n]*)?)\])");
  const auto by_pattern = [&](std::string_view text) {
    Ids ids;
    re2::StringPiece rest(text.data(), text.size());
    std::string a, b;
    while (RE2::FindAndConsume(&rest, chip, &a, &b)) {
      std::string id = "kst_" + (a.empty() ? b : a);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
      }
    }
    return ids;
  };
  const std::string texts[] = {
      "[element #]",
      "[kst_]",
      "[kst_1",
      "[kst_1 a]b]",
      "[kst_12 long label]",
      "[element #3][kst_3][kst_4]",
      "[ kst_1]",
      "[kst_1\n]",
      "[kst_1 \n]",
      "[element #1x]",
      "[[kst_2 [x]]",
      "[kst_2 [x]",
      "[Element #1]",
      "[element  #1]",
      "[kst_5 a] [kst_5] [element #5]",
      "]][[",
      "[",
      "[kst_9 ]]",
      "x[element #0042]y",
      "[kst_7 a\tb]",
      "[kst_1 ]\n[kst_2]",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(ChipIDs(text), by_pattern(text)) << text;
  }
}

TEST(OutputTest, ContextShotsAndNote) {
  const js::Array picks = {Pick(1, "/h/shots/kst_1.png"), Pick(2, nullptr),
                           Pick(3, ""), Pick(4, "/h/shots/kst_4.png")};
  const std::string out =
      Output(js::NewObject("session", nullptr, "picks", picks));
  EXPECT_EQ(out,
            js::Stringify(js::NewObject(
                "context", format::Context(picks), "shots",
                js::Array{"/h/shots/kst_1.png", "/h/shots/kst_4.png"}, "note",
                "kestrine: attached " + format::Summary(picks, 110))));
  // No shot at all still attaches the picks.
  EXPECT_NE(Output(js::NewObject("picks", js::Array{Pick(2, nullptr)}))
                .find(R"("shots":[])"),
            std::string::npos);

  const js::Value nothing[] = {
      js::Value(),
      js::NewObject("session", nullptr, "picks", js::Array{}),
      js::NewObject("picks", "kst_1"),
      js::NewObject("picks", js::NewObject("0", Pick(1, nullptr))),
  };
  for (const js::Value& result : nothing) {
    EXPECT_EQ(Output(result), "") << js::Stringify(result);
  }
}

class HookTest : public ::testing::Test {
 protected:
  HookTest() {
    // A hub.log that cannot be opened keeps the hook from starting a real
    // hub in place of the fake one.
    std::filesystem::create_directory(home_.Sub("hub.log"));
  }

  ProcessResult Hook(std::vector<std::string> args, std::string input,
                     std::string pid = "4242") {
    testkit::KstOptions o;
    o.home = home_.path();
    o.input = std::move(input);
    o.env = {{"KESTRINE_SESSION_PID", pid}};
    o.timeout = seconds(20);
    args.insert(args.begin(), "hook");
    return testkit::RunKst(std::move(args), o);
  }

  std::string Socket() const { return home_.Sub("hub.sock"); }

  testkit::TempDir home_;
};

TEST_F(HookTest, PromptHookAsksForTheChipsPicks) {
  const js::Array picks = {Pick(1, "/h/shots/kst_1.png")};
  testkit::LineServer hub(
      Socket(), testkit::Replier([&](const js::Object& m) {
        if (m.Get("op").AsString() != "take") {
          return js::NewObject("error", "unexpected");
        }
        return js::NewObject(
            "result", js::NewObject("session", nullptr, "picks",
                                    m.Get("ids").AsArray().empty() ? js::Array{}
                                                                   : picks));
      }));
  const struct {
    std::string input;
    std::string want_line;  // what the hub receives
    bool prints;
  } cases[] = {
      {R"({"prompt":"see [element #1] and [kst_3 x]","session_id":"a"})",
       R"({"id":1,"op":"take","pid":4242,"prompt":"see [element #1] and [kst_3 x]","ids":["kst_1","kst_3"]})",
       true},
      {R"({"prompt":"no chips"})",
       R"({"id":1,"op":"take","pid":4242,"prompt":"no chips","ids":[]})",
       false},
      {"", R"({"id":1,"op":"take","pid":4242,"ids":[]})", false},
      {R"({"prompt":null})",
       R"({"id":1,"op":"take","pid":4242,"prompt":null,"ids":[]})", false},
      // A number is sent as it came, and read as text for its chips.
      {R"({"prompt":17})",
       R"({"id":1,"op":"take","pid":4242,"prompt":17,"ids":[]})", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.input);
    auto r = Hook({"--format", "opencode"}, c.input);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The age in the text moves on while the test runs; the format
    // package's tests pin it with a fixed clock.
    EXPECT_EQ(Ageless(r.out),
              Ageless(c.prints ? Output(js::NewObject("picks", picks)) : ""));
    testkit::LinePeer* peer = hub.WaitPeer(i);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->WaitLines(1), std::vector<std::string>{c.want_line});
  }
  // No anchor: the hub is asked with a null pid.
  auto r = Hook({"--format", "opencode"}, R"({"prompt":"[kst_1]"})", "x");
  EXPECT_EQ(Ageless(r.out), Ageless(Output(js::NewObject("picks", picks))));
  testkit::LinePeer* peer = hub.WaitPeer(std::size(cases));
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(
      peer->WaitLines(1),
      std::vector<std::string>{
          R"({"id":1,"op":"take","pid":null,"prompt":"[kst_1]","ids":["kst_1"]})"});
}

// The hook takes the reply that names its request as it went out; pushes
// and replies naming anything else, the same number written otherwise
// among them, are passed over.
TEST_F(HookTest, TakesOnlyTheReplyToItsRequest) {
  const js::Array picks = {Pick(1, "/h/shots/kst_1.png")};
  testkit::LineServer hub(
      Socket(), [&](testkit::LinePeer& peer, const std::string&) {
        for (const char* stray : {
                 R"({"type":"pending","session":"s_1"})",
                 R"({"replyTo":1.0,"error":"as 1.0"})",
                 R"({"replyTo":1e0,"error":"as 1e0"})",
                 R"({"replyTo":"1","error":"as a string"})",
                 R"({"replyTo":2,"error":"another's"})",
                 R"({"result":{"replyTo":1},"error":"nested"})",
             }) {
          peer.Send(stray);
        }
        peer.SendValue(
            js::NewObject("replyTo", 1, "result",
                          js::NewObject("session", nullptr, "picks", picks)));
      });
  auto r = Hook({"--format", "opencode"}, R"({"prompt":"[kst_1]"})");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_EQ(Ageless(r.out), Ageless(Output(js::NewObject("picks", picks))));
}

TEST_F(HookTest, EveryOtherWayEndsSilently) {
  auto silent = [](const ProcessResult& r) {
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  };
  const std::string input = R"({"prompt":"[element #1]"})";
  {
    // Without a hub the prompt hook starts none.
    silent(Hook({"--format", "opencode"}, input));
    struct stat st{};
    EXPECT_NE(stat(Socket().c_str(), &st), 0);
  }
  testkit::LineServer hub(Socket(), testkit::Replier([](const js::Object&) {
                            return js::NewObject("error", "no such thing",
                                                 "code", "boom");
                          }));
  // Hooks of other agents, input that is not JSON, and an error reply.
  silent(Hook({}, input));
  silent(Hook({"--format", "claude"}, input));
  silent(Hook({"--format", "opencode"}, "{not json"));
  silent(Hook({"--start"}, "[1,"));
  EXPECT_EQ(hub.PeerCount(), 0u);
  silent(Hook({"--format", "opencode"}, input));
  EXPECT_EQ(hub.PeerCount(), 1u);
}

// A home kst may not use keeps every hub away from the agent for as long
// as it stays so: the hook says why on standard error, and still ends
// with status 0 and nothing on standard output.
TEST(HookHomeTest, ARefusedHomeIsTheOneFailureThatIsTold) {
  testkit::TempDir tmp;
  const std::string open = tmp.Sub("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string home = open + "/kestrine";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hook", "--start"},
        std::vector<std::string>{"hook", "--format", "opencode"}}) {
    SCOPED_TRACE(args.back());
    testkit::KstOptions o;
    o.home = home;
    o.input = R"({"prompt":"[element #1]"})";
    o.env = {{"KESTRINE_SESSION_PID", "4242"}};
    o.timeout = seconds(20);
    const ProcessResult r = testkit::RunKst(args, o);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "kst: every user may write to " + open +
                  " (mode 0777) and so replace the kestrine home " + home +
                  " inside it: refusing to use it; run chmod o-w " + open +
                  ", or use another home outside " + open +
                  ": KESTRINE_HOME=<a folder only you may write> in your "
                  "login profile, where your agents see it too, and kst "
                  "install with it for the browser\n");
    EXPECT_FALSE(std::filesystem::exists(home));
  }
}

TEST_F(HookTest, StartRegistersTheSessionUnlessAnEventIsNamed) {
  testkit::LineServer hub(Socket(), testkit::Replier([](const js::Object&) {
                            return js::NewObject("result", nullptr);
                          }));
  for (const std::string input :
       {"", R"({"session_id":"a"})", R"({"hook_event_name":""})"}) {
    auto r = Hook({"--start"}, input);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  for (size_t i = 0; i < 3; ++i) {
    testkit::LinePeer* peer = hub.WaitPeer(i);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->WaitLines(1),
              std::vector<std::string>{R"({"id":1,"op":"ensure","pid":4242})"});
  }
  auto r = Hook({"--start"}, R"({"hook_event_name":"SessionStart"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(hub.PeerCount(), 3u);
}

TEST_F(HookTest, WatchdogEndsAHookWhoseHubNeverAnswers) {
  testkit::LineServer hub(Socket(),
                          [](testkit::LinePeer&, const std::string&) {});
  const auto start = steady_clock::now();
  auto r = Hook({"--start"}, "{}");
  const auto took = steady_clock::now() - start;
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_GE(took, milliseconds(2400));
  EXPECT_LT(took, seconds(15));
  testkit::LinePeer* peer = hub.WaitPeer(0);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->WaitLines(1).size(), 1u);
}

// The real hub, started by the hook itself, with an agent process behind
// the session.
TEST(HookRealHubTest, StartThenAttachTheNamedPicks) {
  testkit::TempDir home;
  Subprocess agent = testkit::StartBash("exec sleep 60");
  testkit::KstOptions o;
  o.home = home.path();
  o.env = {{"KESTRINE_SESSION_PID", std::to_string(agent.pid())},
           {"KESTRINE_CLIPBOARD_FILE", home.Sub("clipboard.txt")}};

  // Nobody listens: --start starts the hub and registers the session.
  ProcessResult r = testkit::RunKst({"hook", "--start"}, o);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  std::unique_ptr<testkit::LineClient> c;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return (c = testkit::LineClient::Dial(home.Sub("hub.sock"))) != nullptr;
  }));
  js::Value session;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    c->Send(R"({"id":1,"op":"sessions"})");
    session = js::Get(c->ReadUntil("replyTo", 1), "result");
    return session.IsArray() && session.AsArray().size() == 1;
  })) << js::Stringify(session);
  const js::Value id = js::Get(session.AsArray()[0], "id");

  c->SendValue(
      js::NewObject("id", 2, "op", "pick", "session", id, "data",
                    js::NewObject("tag", "button", "name", "Save", "selector",
                                  "#save", "url", "http://localhost:3000/")));
  EXPECT_EQ(js::Get(c->ReadUntil("replyTo", 2), "result", "id"),
            js::Value("kst_1"));

  o.input = R"({"prompt":"see [element #1] and [element #2]"})";
  r = testkit::RunKst({"hook", "--format", "opencode"}, o);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_EQ(r.err, "");
  Result<js::Value> out = js::Parse(r.out);
  ASSERT_TRUE(out) << r.out;
  EXPECT_EQ(out->AsObject().Keys(),
            (std::vector<std::string>{"context", "shots", "note"}));
  const std::string context = js::Str(js::Get(*out, "context"));
  EXPECT_NE(context.find(format::kDataNotice), std::string::npos) << context;
  EXPECT_NE(context.find("[element #1] <button> \"Save\""), std::string::npos)
      << context;
  EXPECT_EQ(js::Stringify(js::Get(*out, "shots")), "[]");
  EXPECT_TRUE(js::Str(js::Get(*out, "note"))
                  .starts_with("kestrine: attached [element #1]"))
      << r.out;
  EXPECT_FALSE(r.out.ends_with("\n"));

  // Input that is not JSON ends the hook silently.
  o.input = "see [element #1]";
  r = testkit::RunKst({"hook", "--format", "opencode"}, o);
  EXPECT_TRUE(r.exited && r.exit_code == 0);
  EXPECT_EQ(r.out + r.err, "");

  c->Send(R"({"id":3,"op":"shutdown"})");
  EXPECT_TRUE(c->WaitClosed());
}

}  // namespace
}  // namespace kst::hook
