// Black-box tests: the real kst program, its output and exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "cli/commands.h"
#include "js/json.h"
#include "testkit/line_client.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::cli {
namespace {

using testkit::KstOptions;
using testkit::RunKst;

// Each row is one run of the program, judged by its whole output: status, standard output and
// standard error must all match exactly. In these rows, text on one stream means the other stays
// empty.
TEST(KstTest, ExitStatusAndMessages) {
  testkit::TempDir tmp;  // an empty package root: the built-in version
  KstOptions options;
  options.env = {{"KESTRINE_ROOT", tmp.path()}};
  // HelpText() ends without a line feed and HelpCmd adds one when it prints, so the expected text
  // has to add it too.
  const std::string help = HelpText() + "\n";
  const std::string unknown = " (kst help lists the commands)\n";
  struct Case {
    std::vector<std::string> args;
    int want_code;
    std::string want_out, want_err;
  };
  const Case cases[] = {
      {{}, 0, help, ""},
      {{""}, 0, help, ""},
      {{"help"}, 0, help, ""},
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"help", "extra", "words"}, 0, help, ""},
      {{"--version"}, 0, "0.2.15\n", ""},
      {{"nosuch"}, 1, "", "kst: unknown command \"nosuch\"" + unknown},
      // Names are exact and case-sensitive.
      {{"Status"}, 1, "", "kst: unknown command \"Status\"" + unknown},
      {{"-v"}, 1, "", "kst: unknown command \"-v\"" + unknown},
      // Removed commands: the message alone, whatever follows.
      {{"get", "7"},
       1,
       "",
       "kst get was removed: a pick reaches your agent as the [element #N] "
       "chip in its prompt (Claude Code, pi, opencode), or through the "
       "Clipboard to paste anywhere. With a pick id: kst read <pick-id>, kst "
       "snapshot <pick-id> --text.\n"},
      {{"clear"},
       1,
       "",
       "kst clear was removed: nothing waits to be cleared; a chip deleted "
       "from a message just goes nowhere.\n"},
      // A command that needs a word says how to give it, before it
      // reaches for the hub.
      {{"connect"}, 1, "", "kst: usage: kst connect <host>\n"},
      // The agent hook never fails loudly.
      {{"hook"}, 0, "", ""},
      {{"hook", "--format", "opencode"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    // The rows share one options object, so the two hook rows also get a well-formed prompt as
    // input, and silence with status 0 is still expected of them.
    options.input = "{\"prompt\":\"hi\"}";
    auto r = RunKst(c.args, options);
    // The first row has no arguments at all, so args[0] would read past the end of an empty vector
    // there.
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_TRUE(r.exited) << what << ": " << r.err;
    EXPECT_EQ(r.exit_code, c.want_code) << what;
    EXPECT_EQ(r.out, c.want_out) << what;
    EXPECT_EQ(r.err, c.want_err) << what;
  }
}

// The opt-out is read from two files in the home: no-counts appears and the ref file goes. The
// exit status is left unchecked, because the row with an unknown command opts out as well and
// still fails.
TEST(KstTest, TheCountingVariableOptsOutForGood) {
  const std::string record =
      R"({"code":"friend-1","at":1,"installId":"0123456789abcdef","sent":{}})";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> variable;
    bool want_opt_out;
  };
  // " Yes " shows that surrounding spaces and capital letters don't stop the value from counting
  // as set, while "0" has the same effect as no variable.
  const Case cases[] = {
      {{"--version"}, " Yes ", true},
      {{"nosuch"}, "1", true},  // whatever the command, even a wrong one
      {{"--version"}, "0", false},
      {{"--version"}, std::nullopt, false},
      // The bridge only mirrors its caller's environment.
      {{"__bridge"}, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.variable.value_or("(unset)"));
    // Every row needs a fresh home: a marker left by the first row would make the later rows,
    // which want none, fail.
    testkit::TempDir home;
    const std::string ref = home.Write("ref", record);
    KstOptions options;
    options.home = home.path();
    options.env = {{"KESTRINE_NO_COUNTS", c.variable}};
    auto r = RunKst(c.args, options);
    EXPECT_TRUE(r.exited) << r.err;
    // The two files are expected to change together: with an opt-out the marker exists and ref is
    // gone, without one ref is still there and no marker was made.
    EXPECT_EQ(std::filesystem::exists(home.Sub("no-counts")), c.want_opt_out);
    EXPECT_EQ(std::filesystem::exists(ref), !c.want_opt_out);
  }
}

// A run with the variable set that finds the opt-out made touches nothing
// (here a marker no write gets through: a FIFO nobody reads, as on a home
// disk that stalls). The agent's hook never makes it: such a disk would
// hold the hook past its own time limit.
TEST(KstTest, AnOptOutAlreadyMadeIsLeftAlone) {
  const std::string record =
      R"({"code":"friend-1","at":1,"installId":"0123456789abcdef","sent":{}})";
  // marked and counted set up the home before the run (the marker as a FIFO, the ref file
  // written), and the two want fields say which of them must exist afterwards.
  struct Case {
    std::vector<std::string> args;
    bool marked;
    bool counted;
    bool want_marker;
    bool want_ref;
  };
  const Case cases[] = {
      {{"--version"}, true, false, true, false},
      // The attribution file still goes.
      {{"--version"}, true, true, true, false},
      {{"hook", "--start"}, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.marked ? " marked" : "") +
                 (c.counted ? " counted" : ""));
    testkit::TempDir home;
    const std::string marker = home.Sub("no-counts");
    if (c.marked) {
      // Opening a FIFO for writing normally blocks until something opens it for reading. A run
      // that tried to write the marker again would therefore hang rather than pass unnoticed.
      ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0);
    }
    if (c.counted) home.Write("ref", record);
    // A hub.log that cannot be opened keeps the hook from starting a hub
    // (which would make the marker itself).
    std::filesystem::create_directory(home.Sub("hub.log"));
    KstOptions options;
    options.home = home.path();
    options.env = {{"KESTRINE_NO_COUNTS", "1"}};
    options.input = "{}";
    // The limit turns a run stuck on the FIFO into a failed expectation, so the test itself does
    // not hang.
    options.timeout = std::chrono::seconds(10);
    auto r = RunKst(c.args, options);
    EXPECT_FALSE(r.timed_out) << "waited for the marker";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    // exists() only looks up the path and never opens it, so checking a FIFO here cannot block.
    EXPECT_EQ(std::filesystem::exists(marker), c.want_marker);
    EXPECT_EQ(std::filesystem::exists(home.Sub("ref")), c.want_ref);
  }
}

// The bridge takes one JSON request a line and answers each with one line under the same id. A
// call it does not serve gets an error reply and the next request is still handled; the end of
// input gives status 0.
TEST(KstTest, BridgeServesUntilItsInputEnds) {
  KstOptions options;
  // The line feeds stand in ordinary literals between the raw ones, since a raw string would keep
  // the backslash and the n as two characters.
  options.input =
      R"({"id":1,"call":"lib/proc.js.argValue","args":["a --remote-debugging-port 9222","--remote-debugging-port"]})"
      "\n"
      R"({"id":2,"call":"lib/proc.js.nope"})"
      "\n"
      R"({"id":3,"call":"$module","args":["kst.js"]})"
      "\n";
  auto r = RunKst({"__bridge"}, options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The inner find gives the first line feed, the outer one the second, and the last + 1 keeps it,
  // so exactly the first two replies are compared. With fewer than two lines npos + 1 wraps to 0
  // and the empty string fails the comparison.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1) + 1),
            "{\"id\":1,\"value\":\"9222\"}\n"
            "{\"error\":\"lib/proc.js.nope is not served\",\"id\":2}\n");
  // The registry's modules are served beside the integrations' own.
  EXPECT_NE(
      r.out.find(R"({"id":3,"value":{"COMMANDS":{"kind":"value","value":[)"),
      std::string::npos)
      << r.out;

  // A line that is no request ends the server: its error alone, status 1.
  options.input = R"({"id":1,"call":"nothing"})"
                  "\n{oops\n";
  r = RunKst({"__bridge"}, options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  // The badly named call is still valid JSON, so it gets its reply on standard output before the
  // next line ends the server.
  EXPECT_EQ(r.out, "{\"error\":\"bad call nothing\",\"id\":1}\n");
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(r.err.starts_with("kst: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  // Together with the final line feed checked above, a count of one means that the error is a
  // single line. Its wording is left open.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Requests 1 and 2 carry the same pick and differ only in the env member, which travels with the
// request: with KESTRINE_INTEGRATIONS at "0" the pick that was claimed before comes back as null.
TEST(KstTest, BridgeRunsThePipeline) {
  const std::string chrome =
      R"({"data":{"kind":"app","url":"https://example.com/","app":{"name":"Google Chrome","bundleId":"com.google.Chrome"}}})";
  KstOptions options;
  options.input =
      R"({"id":1,"call":"index.js.enrichDesktopPick","args":[)" + chrome +
      R"(,{"browsers":1}]})"
      "\n"
      R"({"id":2,"call":"index.js.enrichDesktopPick","args":[)" +
      chrome +
      R"(,{"browsers":1}],"env":{"KESTRINE_INTEGRATIONS":"0"}})"
      "\n"
      R"({"id":3,"call":"index.js.inspectDesktopPoint","args":[{"point":{"x":1,"y":1}}]})"
      "\n"
      R"({"id":4,"call":"index.js._resetIntegrations"})"
      "\n"
      R"({"id":5,"call":"$module","args":["index.js"]})"
      "\n";
  auto r = RunKst({"__bridge"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<js::Value> replies;
  // Cuts the output at each line feed: "a\nb\n" gives the pieces at 0 and 2, then the search from
  // 4 finds nothing and the loop ends. Text after the last line feed would be dropped. A line that
  // does not parse becomes a default value, so it still counts as a reply.
  for (size_t start = 0, end;
       (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    replies.push_back(
        js::Parse(r.out.substr(start, end - start)).value_or(js::Value()));
  }
  // This has to be an ASSERT, because the lines below index replies 0 to 4.
  ASSERT_EQ(replies.size(), 5u) << r.out;
  EXPECT_EQ(
      js::Stringify(replies[0]),
      R"({"id":1,"value":{"integration":"chromium-extension","surface":"chromium-extension","name":"Chrome extension","context":null,"target":null,"appLabel":null,"head":null,"hint":null,"reason":null,"claimed":true,"lines":[]}})");
  EXPECT_EQ(js::Stringify(replies[1]), R"({"id":2,"value":null})");
  EXPECT_EQ(js::Stringify(replies[2]), R"({"id":3,"value":null})");
  EXPECT_EQ(js::Stringify(replies[3]), R"({"id":4,"value":null})");
  const js::Value& index = js::Get(replies[4], "value");
  std::vector<std::string> surfaces;
  for (const js::Value& ref : js::Arr(js::Get(index, "SURFACES", "value"))) {
    surfaces.push_back(js::Str(js::Get(ref, "ref")));
  }
  // Comparing vectors makes the order of the surfaces part of what is tested, not just their
  // presence.
  EXPECT_EQ(surfaces, (std::vector<std::string>{
                          "surface:chromium-extension", "surface:android",
                          "surface:ios-simulator", "surface:macos"}));
  EXPECT_EQ(js::Stringify(js::Get(index, "_resetIntegrations")),
            R"({"async":false,"kind":"fn"})");
}

// A version that is a number is printed as its text (2 gives "2"). Broken JSON, an object without
// a version and a missing package.json all fall back to the built-in version with status 0.
TEST(KstTest, VersionComesFromThePackageRoot) {
  struct Case {
    std::optional<std::string> package_json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":"@qorbit/cli","version":"1.4.0"})", "1.4.0\n"},
      {R"({"version":2})", "2\n"},
      {"{not json", "0.2.15\n"},
      {"{}", "0.2.15\n"},
      {std::nullopt, "0.2.15\n"},
  };
  for (const auto& c : cases) {
    testkit::TempDir root;
    if (c.package_json) root.Write("package.json", *c.package_json);
    KstOptions options;
    options.env = {{"KESTRINE_ROOT", root.path()}};
    auto r = RunKst({"--version"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.package_json.value_or("(none)");
  }
}

TEST(KstTest, ALinkedProgramFindsItsRootFromTheTarget) {
  namespace fs = std::filesystem;
  testkit::TempDir tmp;
  tmp.Write("pkg/package.json",
            R"({"name": "@qorbit/cli", "version": "3.1.0"})");
  tmp.Write("pkg/extension/manifest.json", "{}");
  fs::create_directories(tmp.Sub("pkg/bin"));
  fs::create_directories(tmp.Sub("elsewhere"));
  // This must be a real copy: a link here would resolve further, to the place of the tested
  // program, and away from pkg.
  fs::copy_file(testkit::KstPath(), tmp.Sub("pkg/bin/kst"));
  fs::create_symlink(tmp.Sub("pkg/bin/kst"), tmp.Sub("elsewhere/kst"));

  KstOptions options;
  options.program = tmp.Sub("elsewhere/kst");
  // nullopt takes the variable out of the environment, so the root can only come from where the
  // program lies.
  options.env = {{"KESTRINE_ROOT", std::nullopt}};
  auto r = RunKst({"--version"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // 3.1.0 differs from the built-in 0.2.15, so printing it proves that pkg/package.json was read
  // through the link in elsewhere.
  EXPECT_EQ(r.out, "3.1.0\n");
}

TEST(KstTest, AGoneReaderDoesNotKillTheProgram) {
  ProcessOptions o;
  o.argv = {testkit::KstPath(), "help"};
  o.out = Stdio::Pipe();
  testkit::TempDir user;
  o.set_env = testkit::OwnHome(user.path());
  o.set_env.emplace_back("KESTRINE_HOME", "/nonexistent/kestrine-test-home");
  auto child = Subprocess::Start(o);
  ASSERT_TRUE(child) << child.error().message();
  // Once the only read end is closed, a write to the pipe raises SIGPIPE, which by default kills
  // the writer.
  close(child->TakeStdout());
  const int status = child->Wait();
  // Only a normal exit is asked for, with whatever status. WTERMSIG is evaluated just when the
  // expectation fails, which is when it has a meaning.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
}

// Over ssh the upstream keeps the uplink's standard input open while it
// refuses the link; the uplink must end by itself and say why.
TEST(KstTest, UplinkEndsAtOnceWhenTheUpstreamRefusesTheLink) {
  testkit::TempDir home;
  struct Case {
    std::string reply, want_err;
  };
  // A result without "linked" and one with it false are both taken as an upstream that predates
  // links, while an error reply is passed on in its own words after "kst: ".
  const Case cases[] = {
      {R"({"replyTo":1,"result":{}})",
       "kst: the upstream kestrine hub predates links\n"},
      {R"({"replyTo":1,"result":{"linked":false}})",
       "kst: the upstream kestrine hub predates links\n"},
      {R"({"replyTo":1,"error":"links are off here"})",
       "kst: links are off here\n"},
  };
  for (const Case& c : cases) {
    int fds[2];
    // One socket carries both directions. The close-on-exec flag keeps the test's end, fds[0], out
    // of the child, which would otherwise hold its own peer open.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto upstream = testkit::LineClient::FromFd(fds[0]);
    ProcessOptions o;
    o.argv = {testkit::KstPath(), "uplink"};
    o.in = Stdio::Fd(fds[1]);
    o.out = Stdio::Fd(fds[1]);
    o.err = Stdio::Pipe();
    o.set_env = testkit::OwnHome(home.Sub("user"));
    o.set_env.emplace_back("KESTRINE_HOME", home.path());
    auto child = Subprocess::Start(o);
    // The child must be the only holder of this end; while the test kept a copy, upstream would
    // see no end of input if the child died. It comes before the ASSERT so that a failed start
    // does not leak the descriptor.
    close(fds[1]);
    ASSERT_TRUE(child) << child.error().message();
    // Reading the hello first makes sure that the refusal answers a request already sent.
    EXPECT_EQ(js::Get(upstream->ReadValue(), "op"), "hello") << c.reply;
    upstream->Send(c.reply);
    std::optional<int> status;
    // Each poll stores the result of TryWait in status, so after a timeout status is still empty.
    // upstream stays open throughout, so the uplink cannot be ending because its input did.
    EXPECT_TRUE(testkit::WaitUntil(
        [&] { return (status = child->TryWait()).has_value(); },
        std::chrono::seconds(5)))
        << c.reply << ": still running with its input open";
    // Reading the standard error of a child that still runs would block until it closes the pipe,
    // so the row stops here.
    if (!status) continue;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.reply;
    std::string err;
    char buf[4096];
    // The child has ended by now, so read drains what the pipe still holds and then returns 0,
    // which ends the loop.
    for (ssize_t n; (n = read(child->stderr_fd(), buf, sizeof buf)) > 0;) {
      err.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(err, c.want_err);
  }
}

TEST(KstTest, StartsWithTheCLibraryAlone) {
  // Every run pays for each shared library the loader maps before main,
  // whatever its command: the hook and the browser's host start often and
  // need none but the C library's own. The loader lists them instead of
  // starting the program when asked to.
#if defined(KST_SANITIZED)
  KST_SKIP_UNDER_SANITIZERS(
      "a sanitizer build brings its runtime and the shared C++ library");
#endif
  KstOptions o;
  o.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  const ProcessResult r = RunKst({"--version"}, o);
  // Without a complete listing the checks below would mean nothing, so the test stops here.
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.err;
  const std::set<std::string, std::less<>> allowed = {
      "linux-vdso.so.1", "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"};
  std::vector<std::string> loaded;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    // The first word of a line is the library's name or its path; what follows, such as "=>" and
    // the load address, is not needed.
    words >> name;
    if (name.empty()) continue;
    // Keeps what follows the last slash: "/lib64/ld-linux-x86-64.so.2" becomes
    // "ld-linux-x86-64.so.2". In a name without a slash, npos + 1 wraps to 0 and the whole name
    // stays.
    loaded.push_back(name.substr(name.rfind('/') + 1));
  }
  // Guards against an empty listing, with which the loop below would pass without checking
  // anything.
  EXPECT_NE(std::ranges::find(loaded, "libc.so.6"), loaded.end()) << r.out;
  for (const std::string& name : loaded) {
    EXPECT_TRUE(allowed.contains(name)) << name << " is loaded at start";
  }
}

}  // namespace
}  // namespace kst::cli
