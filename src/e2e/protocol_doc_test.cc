// docs/protocol.md is what people outside this tree write the extension and
// the agents' plugins from: its list of ops must be the hub's own, and a
// browser and an agent that do what it says, with its own examples, must
// work against the real programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "e2e/hub_process.h"
#include "e2e/watch_process.h"
#include "hub/ops.h"
#include "js/json.h"
#include "testkit/line_client.h"
#include "testkit/native_browser.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

struct DocumentedOp {
  std::string name;     // from the heading ### `name`
  std::string example;  // the first line of the json block under it
};

// The ops under "## Ops", in the document's order.
std::vector<DocumentedOp> DocumentedOps(const std::string& doc) {
  std::vector<DocumentedOp> ops;
  std::istringstream in(doc);
  bool in_ops = false;
  bool in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) in_ops = line == "## Ops";
    if (!in_ops) continue;
    if (line.starts_with("### `") && line.ends_with("`")) {
      ops.push_back({line.substr(5, line.size() - 6), ""});
    } else if (line == "```json") {
      in_block = true;
    } else if (line == "```") {
      in_block = false;
    } else if (in_block && !ops.empty() && ops.back().example.empty()) {
      ops.back().example = line;
    }
  }
  return ops;
}

TEST(ProtocolDocTest, ListsEveryOpOfTheTableWithAnExampleOfIt) {
  Result<std::string> doc = ReadFile(KST_SOURCE_DIR "/docs/protocol.md");
  ASSERT_TRUE(doc) << doc.error().message();
  const std::vector<DocumentedOp> documented = DocumentedOps(*doc);

  std::set<std::string> in_doc;
  for (const DocumentedOp& op : documented) {
    EXPECT_TRUE(in_doc.insert(op.name).second) << op.name << " twice";
    EXPECT_TRUE(hub::DefaultOps().contains(op.name))
        << op.name << " is documented but the hub has no such op";
    // The example is one request line for that very op.
    Result<js::Object> example = js::ParseObject(op.example);
    ASSERT_TRUE(example) << op.name << ": " << op.example;
    EXPECT_EQ(example->Get("op"), js::Value(op.name)) << op.example;
    EXPECT_TRUE(example->Has("id")) << op.example;
  }
  for (const auto& [name, handler] : hub::DefaultOps()) {
    EXPECT_TRUE(in_doc.contains(name))
        << name << " is an op of the hub but docs/protocol.md lacks it";
  }
}

TEST(ProtocolDocTest, ReadsTheOpsSectionOnly) {
  const std::string doc =
      "# t\n### `before`\n```json\n{}\n```\n"
      "## Ops\ntext\n### `a`\nwords\n```json\n{\"id\":1,\"op\":\"a\"}\n"
      "{\"second\":1}\n```\n### `b`\n```json\n{\"op\":\"b\"}\n```\n"
      "## After\n### `c`\n";
  const std::vector<DocumentedOp> ops = DocumentedOps(doc);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].name, "a");
  EXPECT_EQ(ops[0].example, R"({"id":1,"op":"a"})");
  EXPECT_EQ(ops[1].name, "b");
  EXPECT_EQ(ops[1].example, R"({"op":"b"})");
}

std::string Document() {
  Result<std::string> doc = ReadFile(KST_SOURCE_DIR "/docs/protocol.md");
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? *doc : "";
}

// The lines of the json blocks in the section that the heading line
// `heading` opens, up to the next heading of its level or above.
std::vector<std::string> SectionExamples(const std::string& doc,
                                         std::string_view heading) {
  const size_t level = heading.find(' ');
  std::vector<std::string> lines;
  std::istringstream in(doc);
  bool inside = false;
  bool in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (!in_block && line.starts_with("#")) {
      if (inside && line.find(' ') <= level) break;
      inside = inside || line == heading;
    } else if (inside && line == "```json") {
      in_block = true;
    } else if (line == "```") {
      in_block = false;
    } else if (inside && in_block) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The examples of one section, with the examples' agent process, 4711,
// played by a process of the test's.
class Examples {
 public:
  Examples(const std::string& doc, std::string_view heading,
           const std::string& pid) {
    for (std::string line : SectionExamples(doc, heading)) {
      for (size_t at; (at = line.find("4711")) != std::string::npos;) {
        line.replace(at, 4, pid);
      }
      Result<js::Value> parsed = js::Parse(line);
      EXPECT_TRUE(parsed) << heading << ": " << line;
      if (parsed) values_.push_back(*std::move(parsed));
    }
    EXPECT_FALSE(values_.empty()) << "no examples under " << heading;
  }

  // The first example that `match` takes; a test failure when none does.
  js::Value Find(std::string_view what,
                 const std::function<bool(const js::Value&)>& match) const {
    for (const js::Value& v : values_) {
      if (match(v)) return v;
    }
    ADD_FAILURE() << "docs/protocol.md has no example of " << what;
    return js::Value();
  }
  js::Value Request(std::string_view op) const {
    return Find(op, [&](const js::Value& v) {
      return js::Get(v, "op") == js::Value(std::string(op));
    });
  }
  js::Value OfType(std::string_view type) const {
    return Find(type, [&](const js::Value& v) {
      return js::Get(v, "type") == js::Value(std::string(type));
    });
  }

 private:
  std::vector<js::Value> values_;
};

std::vector<std::string> Keys(const js::Value& v) {
  return v.IsObject() ? v.AsObject().Keys() : std::vector<std::string>{};
}

// What a browser reads from its `kst native`, kept until the test takes
// it: a reply and a command may come in either order.
class Inbox {
 public:
  explicit Inbox(testkit::NativeBrowser& browser) : browser_(browser) {}

  // The first frame, read before or now, for which `match` holds; taken
  // out. Undefined when none comes within a minute.
  js::Value Take(const std::function<bool(const js::Value&)>& match) {
    for (size_t i = 0;; ++i) {
      if (i == frames_.size()) {
        std::optional<std::string> next =
            browser_.Next(std::chrono::seconds(60));
        if (!next) return js::Value();
        frames_.push_back(js::Parse(*next).value_or(js::Value()));
      }
      if (match(frames_[i])) {
        js::Value taken = std::move(frames_[i]);
        frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(i));
        return taken;
      }
    }
  }
  js::Value Reply(double id) {
    return Take([&](const js::Value& v) {
      return js::Get(v, "replyTo") == js::Value(id);
    });
  }
  js::Value OfType(std::string_view type) {
    return Take([&](const js::Value& v) {
      return js::Get(v, "type") == js::Value(std::string(type));
    });
  }
  // Forgets what was read: what came from a hub that has gone.
  void Clear() { frames_.clear(); }

 private:
  testkit::NativeBrowser& browser_;
  std::vector<js::Value> frames_;
};

// The next line of type `type` from a watch, passing over the others (a
// reconnection may report a hub still starting); undefined when none
// comes in time.
js::Value NextOfType(Watch& watch, std::string_view type) {
  for (js::Value line; !(line = watch.Next()).IsUndefined();) {
    if (js::Get(line, "type") == js::Value(std::string(type))) return line;
  }
  return js::Value();
}

// A browser stand-in that does only what the document says, with its own
// examples, and an agent that follows the picks with the real kst watch
// and kst hook: each pick's screenshot reaches the agent, and after the
// hub is stopped and started again the browser says hello again and goes
// on as before.
TEST(ProtocolDocTest, ABrowserAndAnAgentWrittenFromItSurviveAHubRestart) {
  const std::string doc = Document();
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("k");
  const std::string shop = tmp.Sub("shop");
  std::filesystem::create_directories(shop);
  Subprocess agent = FakeAgent(shop, 600);
  const std::string pid = std::to_string(agent.pid());

  const Examples native(
      doc, "## Native messaging: the browser and `kst native`", pid);
  const Examples agent_side(doc, "### The agent side", pid);
  const Examples ops(doc, "## Ops", pid);
  const js::Value hello = native.Request("hello");
  const js::Value pick = native.Request("pick");
  const js::Value pick_reply =
      native.Find("the pick's reply", [&](const js::Value& v) {
        return js::Get(v, "replyTo") == js::Get(pick, "id");
      });
  const js::Value snapshot_cmd = native.OfType("cmd");
  const js::Value snapshot_answer =
      native.Find("an answer to a command", [](const js::Value& v) {
        return js::Get(v, "replyTo").IsString() &&
               js::Get(v, "result").IsObject();
      });
  const js::Value hook_input = agent_side.Find("the hook's input", [](auto& v) {
    return js::Get(v, "prompt").IsString();
  });
  const js::Value hook_output =
      agent_side.Find("the hook's output",
                      [](auto& v) { return js::Get(v, "shots").IsArray(); });
  const std::string png =
      DecodeBase64(js::Str(js::Get(pick, "png"))).value_or("");
  ASSERT_FALSE(png.empty()) << "the pick example's png is no base64 PNG";

  testkit::NativeBrowser browser(home);
  Inbox inbox(browser);
  Watch watch = StartWatch(home, pid);
  const js::Value session_line = NextOfType(watch, "session");
  EXPECT_EQ(Keys(session_line), Keys(agent_side.OfType("session")));
  EXPECT_EQ(Keys(js::Get(session_line, "session")),
            Keys(js::Get(agent_side.OfType("session"), "session")));
  EXPECT_EQ(js::Get(session_line, "session", "label"),
            js::Value("claude · shop"));

  // One hub after another: everything the browser does, it does again.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("hub " + std::to_string(run));
    ASSERT_EQ(inbox.OfType("hub_up"), native.OfType("hub_up"));
    // Until it says hello on this connection, this hub knows no browser.
    auto client = testkit::LineClient::Dial(home + "/hub.sock");
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(
        js::Arr(js::Get(Ask(*client, R"({"id":1,"op":"status"})"), "browsers"))
            .empty());

    browser.Send(js::Stringify(hello));
    const js::Value hello_reply = inbox.Reply(js::Number(js::Get(hello, "id")));
    const js::Array& sessions =
        js::Arr(js::Get(hello_reply, "result", "sessions"));
    ASSERT_EQ(sessions.size(), 1u) << js::Stringify(hello_reply);
    EXPECT_EQ(
        Keys(sessions[0]),
        Keys(js::Arr(js::Get(
            native.Find("hello's reply",
                        [](auto& v) {
                          return js::Get(v, "result", "sessions").IsArray();
                        }),
            "result", "sessions"))[0]));
    EXPECT_EQ(js::Get(sessions[0], "id"), js::Value("s_" + pid));
    EXPECT_EQ(js::Get(sessions[0], "color"), js::Value("purple"));
    EXPECT_EQ(
        js::Arr(js::Get(Ask(*client, R"({"id":2,"op":"status"})"), "browsers"))
            .size(),
        1u);
    const js::Value tabs_update = native.Request("tabs_update");
    browser.Send(js::Stringify(tabs_update));
    EXPECT_EQ(
        js::Get(inbox.Reply(js::Number(js::Get(tabs_update, "id"))), "result"),
        js::Value(true));

    // The pick, its reply as the document shows it, and the snapshot the
    // hub asks for at once.
    browser.Send(js::Stringify(pick));
    EXPECT_EQ(inbox.Reply(js::Number(js::Get(pick, "id"))), pick_reply);
    const js::Value cmd = inbox.OfType("cmd");
    for (const std::string& key : Keys(snapshot_cmd)) {
      if (key == "cmdId") continue;
      EXPECT_EQ(js::Get(cmd, key), js::Get(snapshot_cmd, key)) << key;
    }
    js::Object answer = snapshot_answer.AsObject().Clone();
    answer.Set("replyTo", js::Get(cmd, "cmdId"));
    browser.Send(js::Stringify(js::Value(std::move(answer))));

    // The agent: the watch's two lines, then the prompt hook with the
    // pick's screenshot.
    for (std::string_view type : {"picked", "pending"}) {
      const js::Value line = NextOfType(watch, type);
      EXPECT_EQ(Keys(line), Keys(agent_side.OfType(type))) << type;
      EXPECT_EQ(js::Get(line, "picked", "id"), js::Value("kst_1")) << type;
    }
    testkit::KstOptions as_agent;
    as_agent.home = home;
    as_agent.env = {{"KESTRINE_SESSION_PID", pid}};
    as_agent.input = js::Stringify(hook_input);
    const ProcessResult hook =
        testkit::RunKst({"hook", "--format", "opencode"}, as_agent);
    EXPECT_EQ(hook.exit_code, 0);
    const js::Value out = js::Parse(hook.out).value_or(js::Value());
    EXPECT_EQ(Keys(out), Keys(hook_output)) << hook.out;
    const js::Array& shots = js::Arr(js::Get(out, "shots"));
    ASSERT_EQ(shots.size(), 1u) << hook.out;
    EXPECT_EQ(ReadFile(js::Str(shots[0])).value_or(""), png);
    // The snapshot's answer was kept, with when it was captured.
    as_agent.input.clear();
    const ProcessResult snap =
        testkit::RunKst({"snapshot", "1", "-o", tmp.Sub("el.html")}, as_agent);
    EXPECT_EQ(snap.exit_code, 0) << snap.err;
    EXPECT_EQ(snap.err, "kst: reusing the stored snapshot of kst_1 (captured " +
                            js::Str(js::Get(snapshot_answer, "result", "meta",
                                            "capturedAt")) +
                            ")\n");

    if (run == 2) break;
    // Stopped, as the document's example stops it: the browser hears it,
    // and its host starts the next hub.
    client->Send(js::Stringify(ops.Request("shutdown")));
    EXPECT_TRUE(client->WaitClosed(std::chrono::seconds(30)));
    EXPECT_EQ(inbox.OfType("hub_down"), native.OfType("hub_down"));
    inbox.Clear();
    EXPECT_FALSE(NextOfType(watch, "disconnected").IsUndefined());
    EXPECT_FALSE(NextOfType(watch, "session").IsUndefined());
  }
  // The browser and the watch go first: either would start another hub.
  browser.CloseInput();
  EXPECT_TRUE(browser.Exit().has_value());
  watch.process.Kill(SIGKILL);
  watch.process.Wait();
  auto client = testkit::LineClient::Dial(home + "/hub.sock");
  ASSERT_NE(client, nullptr);
  client->Send(js::Stringify(ops.Request("shutdown")));
  EXPECT_TRUE(client->WaitClosed(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace kst::e2e
