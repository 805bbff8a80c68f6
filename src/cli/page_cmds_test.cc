// kst's hub commands against a fake hub: the one request each makes, and
// what it prints of the reply.
#include "cli/page_cmds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/terminal_text.h"
#include "format/batch.h"
#include "format/lines.h"
#include "format/pieces.h"
#include "js/json.h"
#include "testkit/line_server.h"
#include "testkit/testkit.h"

namespace kst::cli {
namespace {

struct Invocation {
  std::vector<std::string> args;
  std::string input = {};
  bool stdin_terminal = false;  // /dev/null, a character device
  // Standard output and error on one terminal; both come back in `out`.
  bool output_terminal = false;
};

struct Outcome {
  std::vector<std::string> requests;
  int code = -1;
  std::string out, err;
};

// Runs kst against a fake hub in a fresh home that answers every request
// with `reply` (its result or error members) and records what arrives.
Outcome RunAgainst(const Invocation& run, const std::string& reply) {
  testkit::TempDir home;
  const testkit::LineServer::Handler answer = testkit::Replier(
      [&](const js::Object&) { return *js::ParseObject(reply); });
  std::atomic<testkit::LineServer*> self = nullptr;
  testkit::LineServer hub(home.Sub("hub.sock"), [&](testkit::LinePeer& peer,
                                                    const std::string& line) {
    answer(peer, line);
    // A hub that agreed to stop goes, as kst stop waits for it to (but
    // for one that answers something else than true).
    if (js::Get(*js::Parse(line), "op") == js::Value("shutdown") &&
        js::Get(*js::Parse(reply), "result") == js::Value(true)) {
      self.load()->StopListening();
      peer.CloseWrite();
    }
  });
  self = &hub;
  testkit::KstOptions options;
  options.home = home.path();
  // The agent session these runs belong to, whatever runs the test.
  options.env = {{"KESTRINE_SESSION_PID", "4242"}};
  options.input = run.input;
  options.stdin_terminal = run.stdin_terminal;
  options.output_terminal = run.output_terminal;
  ProcessResult r = testkit::RunKst(run.args, options);
  Outcome got;
  got.code = r.exited ? r.exit_code : -1;
  got.out = r.out;
  // Messages that name the home do so as <home>.
  got.err = r.err;
  for (size_t at; (at = got.err.find(home.path())) != std::string::npos;) {
    got.err.replace(at, home.path().size(), "<home>");
  }
  if (testkit::LinePeer* peer = hub.WaitPeer(0, std::chrono::milliseconds(0))) {
    got.requests = peer->WaitLines(0, std::chrono::milliseconds(0));
    // Every command says all it has to say in one connection, and ends it.
    EXPECT_TRUE(peer->WaitEnd()) << run.args[0];
  }
  EXPECT_LE(hub.PeerCount(), 1u) << run.args[0];
  return got;
}

// What kst read prints of a page: its head's lines, a blank line, its
// text.
std::string Printed(const format::ReadPage& page) {
  return format::JoinLines(page.head) + "\n\n" + page.text + "\n";
}

TEST(PageCommandsTest, RequestsAndTheirPrintedReplies) {
  const std::string picks =
      R"([{"id":"kst_1","data":{"tag":"button","name":"Save","url":"http://localhost:3000/"},"shot":"/s/kst_1.png"},)"
      R"({"id":"kst_2","data":{"tag":"a","name":"Home","url":"http://localhost:3000/"}},)"
      R"({"id":"kst_3","data":{"tag":"h1","name":"Title","url":"http://localhost:3000/"},"shot":"/s/kst_3.png"}])";
  const std::string context = format::Context(js::Arr(*js::Parse(picks)));
  const std::string session =
      R"({"id":"s_4242","label":"claude · app","color":"purple","lastPrompt":"fix it"})";
  // Made three hours ago: "picked 3h ago" when the case is written and
  // when it runs, unless half an hour passes between (a pick made long
  // ago reads one hour more each time the clock passes a half hour).
  const auto made = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch() -
      std::chrono::hours(3));
  const std::string read_reply =
      R"({"id":"kst_7","createdAt":)" + std::to_string(made.count()) +
      R"(,"data":{"tag":"p","name":"Hello"},"content":"Hello there"})";
  struct Case {
    Invocation run;
    std::string reply;
    std::vector<std::string> want_requests;
    int want_code;
    std::string want_out, want_err;
  };
  const Case cases[] = {
      {{{"open", "http://localhost:3000/", "more"}},
       R"({"result":{"tabId":12}})",
       {R"({"id":1,"op":"open","pid":4242,"url":"http://localhost:3000/"})"},
       0,
       "opened tab 12\n",
       ""},
      // A reply of an unexpected shape is no error.
      {{{"open", "x"}},
       R"({"result":null})",
       {R"({"id":1,"op":"open","pid":4242,"url":"x"})"},
       0,
       "opened tab undefined\n",
       ""},
      {{{"open", "x"}},
       R"({"error":"browser extension is not connected"})",
       {R"({"id":1,"op":"open","pid":4242,"url":"x"})"},
       1,
       "",
       "kst: browser extension is not connected\n"},
      // Usage errors never reach the hub.
      {{{"open"}}, "{}", {}, 1, "", "kst: usage: kst open <url>\n"},
      {{{"open", ""}}, "{}", {}, 1, "", "kst: usage: kst open <url>\n"},
      {{{"tabs"}},
       R"({"result":[{"tabId":3,"url":"http://a/","title":"A"},{"tabId":4,"url":"http://b/","title":""}]})",
       {R"({"id":1,"op":"tabs","pid":4242})"},
       0,
       "3\thttp://a/\tA\n4\thttp://b/\t\n",
       ""},
      {{{"tabs"}},
       R"({"result":{"tabId":3}})",
       {R"({"id":1,"op":"tabs","pid":4242})"},
       0,
       "no tabs assigned to this session\n",
       ""},
      // The pick-id rule, and --json wherever it stands.
      {{{"read", "element #7"}},
       R"({"result":)" + read_reply + "}",
       {R"({"id":1,"op":"read","pid":4242,"pick":"kst_7"})"},
       0,
       Printed(format::Read(*js::Parse(read_reply))),
       ""},
      {{{"read", "--json", "#7"}},
       R"({"result":{"id":"kst_7","n":[1]}})",
       {R"({"id":1,"op":"read","pid":4242,"pick":"kst_7"})"},
       0,
       "{\n  \"id\": \"kst_7\",\n  \"n\": [\n    1\n  ]\n}\n",
       ""},
      {{{"read", "kst_9"}},
       R"({"error":"no pick kst_9"})",
       {R"({"id":1,"op":"read","pid":4242,"pick":"kst_9"})"},
       1,
       "",
       "kst: no pick kst_9\n"},
      {{{"read"}},
       "{}",
       {},
       1,
       "",
       "kst read needs a pick id: <home>/kst read <pick-id>, e.g. "
       "<home>/kst read 7 for [element #7]\n"},
      {{{"sessions", "ignored"}},
       R"({"result":[)" + session + "]}",
       {R"({"id":1,"op":"sessions"})"},
       0,
       "s_4242  claude · app  [purple]\n    \"fix it\"\n",
       ""},
      {{{"sessions"}},
       R"({"result":{}})",
       {R"({"id":1,"op":"sessions"})"},
       0,
       "no agent sessions connected\n",
       ""},
      // take: the prompt from a pipe; ids split at commas, empty pieces
      // dropped, sent as written.
      {{{"take", "--ids", "kst_3,,kst_5,7"}, "fix [element #3]\n"},
       R"({"result":{"picks":[]}})",
       {R"({"id":1,"op":"take","pid":4242,"prompt":"fix [element #3]\n","ids":["kst_3","kst_5","7"]})"},
       0,
       "",
       ""},
      {{{"take", "--ids", ",,"}},
       R"({"result":{}})",
       {R"({"id":1,"op":"take","pid":4242,"prompt":"","ids":[]})"},
       0,
       "",
       ""},
      // A terminal gives no prompt, and no --ids sends no ids.
      {{{"take"}, "", true},
       R"({"result":{"picks":[]}})",
       {R"({"id":1,"op":"take","pid":4242,"prompt":""})"},
       0,
       "",
       ""},
      {{{"take", "--json", "--ids", "kst_1,kst_2,kst_3"}},
       R"({"result":{"picks":)" + picks + "}}",
       {R"({"id":1,"op":"take","pid":4242,"prompt":"","ids":["kst_1","kst_2","kst_3"]})"},
       0,
       js::Stringify(js::NewObject(
           "count", 3, "context", context, "shots",
           js::Array{js::Value("/s/kst_1.png"), js::Value("/s/kst_3.png")})),
       ""},
      {{{"take", "--ids", "kst_1,kst_2,kst_3"}},
       R"({"result":{"picks":)" + picks + "}}",
       {R"({"id":1,"op":"take","pid":4242,"prompt":"","ids":["kst_1","kst_2","kst_3"]})"},
       0,
       context,
       ""},
      // prompt: flags never join the text; a pipe wins over the words.
      {{{"prompt", "fix", "the", "--verbose", "handling"}, "", true},
       R"({"result":null})",
       {R"({"id":1,"op":"prompt","pid":4242,"prompt":"fix the handling"})"},
       0,
       "",
       ""},
      {{{"prompt", "ignored", "words"}, "hello\n"},
       R"({"result":null})",
       {R"({"id":1,"op":"prompt","pid":4242,"prompt":"hello\n"})"},
       0,
       "",
       ""},
      {{{"status"}},
       R"({"result":{"pid":9,"browsers":[{"id":2,"tabs":1}],"sessions":[],"picks":4}})",
       {R"({"id":1,"op":"status"})"},
       0,
       "hub pid 9 · 1 browser(s) · 0 session(s) · 4 pick(s)\n"
       "  browser 2: 1 assigned tab(s)\n",
       ""},
      {{{"stop"}},
       R"({"result":true})",
       {R"({"id":1,"op":"shutdown"})"},
       0,
       "",
       ""},
      {{{"stop"}},
       R"({"error":"not now"})",
       {R"({"id":1,"op":"shutdown"})"},
       1,
       "",
       "kst: not now\n"},
      // A hub that agrees but stays is said after a while, naming the log
      // of the home in use.
      {{{"stop"}},
       R"({"result":"staying"})",
       {R"({"id":1,"op":"shutdown"})"},
       1,
       "",
       "kst: the kestrine hub said it would stop but still runs (see "
       "<home>/hub.log)\n"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.run.args) what += a + " ";
    SCOPED_TRACE(what);
    const Outcome got = RunAgainst(c.run, c.reply);
    EXPECT_EQ(got.requests, c.want_requests);
    EXPECT_EQ(got.code, c.want_code);
    EXPECT_EQ(got.out, c.want_out);
    EXPECT_EQ(got.err, c.want_err);
  }
}

TEST(PageCommandsTest, OutsideTextReachesATerminalOnlyAsText) {
  // A page's or a linked machine's words that would retitle the window,
  // write the clipboard and start a colour, through the 8-bit CSI that
  // JSON leaves as it is, and a DEL.
  const std::string evil =
      R"("\u001b]0;TITLE\u0007\u001b]52;c;aGk=\u0007\u009b31mred\u007f")";
  const std::string pick = R"({"id":"kst_1","data":{"tag":"p","name":)" + evil +
                           R"(,"url":"http://localhost:3000/"}})";
  const std::string session =
      R"({"id":"s_1","label":)" + evil + R"(,"lastPrompt":)" + evil + "}";
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    int want_code;
    bool json = false;
  };
  const Case cases[] = {
      {{"read", "1"},
       R"({"result":{"id":"kst_1","createdAt":0,"data":{"tag":"p"},"content":)" +
           evil + "}}",
       0},
      {{"read", "--json", "1"},
       R"({"result":{"content":)" + evil + "}}",
       0,
       true},
      {{"take", "--ids", "kst_1"}, R"({"result":{"picks":[)" + pick + "]}}", 0},
      {{"take", "--json", "--ids", "kst_1"},
       R"({"result":{"picks":[)" + pick + "]}}",
       0,
       true},
      {{"sessions"}, R"({"result":[)" + session + "]}", 0},
      {{"tabs"},
       R"({"result":[{"tabId":1,"url":"http://a/","title":)" + evil + "}]}",
       0},
      {{"open", "http://a/"}, R"({"result":{"tabId":)" + evil + "}}", 0},
      {{"status"},
       R"({"result":{"pid":1,"browsers":[],"relay":{"state":"up","devices":[{}],"code":"AB12-CD34","requests":[{"host":)" +
           evil + R"(,"code":"9F9F-0000"}]},"sessions":[)" + session +
           R"(],"picks":0}})",
       0},
      // An error the hub passes on from the browser.
      {{"read", "1"}, R"({"error":)" + evil + "}", 1},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    const Outcome piped = RunAgainst({c.args, "", true}, c.reply);
    EXPECT_EQ(piped.code, c.want_code);
    // A pipe gets the bytes as they came; JSON writes the controls as
    // escapes of its own, DEL and the C1 ones too.
    const std::string raw = piped.out + piped.err;
    EXPECT_NE(raw.find(c.json ? "\\u009b31mred\\u007f"
                              : "\xc2\x9b"
                                "31mred\x7f"),
              std::string::npos)
        << raw;
    const Outcome shown = RunAgainst({c.args, "", true, true}, c.reply);
    EXPECT_EQ(shown.code, c.want_code);
    EXPECT_EQ(shown.out, ForTerminal(raw));
    for (std::string_view control : {"\x1b", "\x07", "\xc2\x9b", "\x7f"}) {
      EXPECT_EQ(shown.out.find(control), std::string::npos) << shown.out;
    }
  }
}

}  // namespace
}  // namespace kst::cli
