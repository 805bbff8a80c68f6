// kst snapshot against a fake hub: the request each command line makes,
// the file it writes and what it prints.
#include "cli/snapshot_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "cli/opts.h"
#include "js/json.h"
#include "testkit/line_server.h"
#include "testkit/testkit.h"

namespace kst::cli {
namespace {

// The file-creation mask this test, and the kst it runs, work under.
mode_t Umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

TEST(SnapArgsTest, ValueOptionsTakeTheNextWordWhateverItIs) {
  struct Case {
    std::vector<std::string> words;
    SnapValues want_values;
    std::vector<std::string> want_positionals;
  };
  const Case cases[] = {
      {{"7", "-o", "out.html"}, {{"o", "out.html"}}, {"7"}},
      {{"-o", "out.html", "7"}, {{"o", "out.html"}}, {"7"}},
      {{"--out", "a.html", "-o", "b.html"}, {{"o", "b.html"}}, {}},
      // A value that looks like a flag is still the value.
      {{"--selector", "-x", "--tab", "--text"},
       {{"selector", "-x"}, {"tab", "--text"}},
       {}},
      // Last word: no value, and it undoes an earlier one.
      {{"--selector", ".a", "--selector"}, {}, {}},
      {{"7", "--text", "-v", "8"}, {}, {"7", "8"}},
      // --part is a value option only where the caller says so.
      {{"--part", "2"}, {}, {"2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
    const SnapArgs got = ReadSnapArgs(ParseOpts(c.words), {"-o", "--out"});
    EXPECT_EQ(got.values, c.want_values);
    EXPECT_EQ(got.positionals, c.want_positionals);
  }
}

struct SnapshotRun {
  std::vector<std::string> args;
  std::string reply;  // the fake hub's result or error members
};

struct SnapshotOutcome {
  std::vector<std::string> requests;
  int code = -1;
  std::string out, err;
};

// A fresh home and working folder; kst runs in the folder as a command of
// the agent process 4242, against a fake hub that answers `reply`.
class SnapshotCmdTest : public ::testing::Test {
 protected:
  SnapshotOutcome Snapshot(const SnapshotRun& run) {
    testkit::LineServer hub(home_.Sub("hub.sock"),
                            testkit::Replier([&](const js::Object&) {
                              return *js::ParseObject(run.reply);
                            }));
    testkit::KstOptions options;
    options.home = home_.path();
    options.dir = work_.path();
    options.env = {{"KESTRINE_SESSION_PID", "4242"}};
    std::vector<std::string> args = {"snapshot"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    ProcessResult r = testkit::RunKst(args, options);
    SnapshotOutcome got;
    got.code = r.exited ? r.exit_code : -1;
    got.out = Named(r.out);
    got.err = Named(r.err);
    if (testkit::LinePeer* peer =
            hub.WaitPeer(0, std::chrono::milliseconds(0))) {
      got.requests = peer->WaitLines(0, std::chrono::milliseconds(0));
      EXPECT_TRUE(peer->WaitEnd());
    }
    return got;
  }

  // `text` with the home written <home> and the working folder <work>.
  std::string Named(std::string text) const {
    for (const auto& [path, name] :
         {std::pair{home_.path(), "<home>"}, {work_.path(), "<work>"}}) {
      for (size_t at; (at = text.find(path)) != std::string::npos;) {
        text.replace(at, path.size(), name);
      }
    }
    return text;
  }

  testkit::TempDir home_, work_;
};

TEST_F(SnapshotCmdTest, RequestsFilesAndMessages) {
  const std::string plain =
      R"({"result":{"id":"kst_7","html":"<b>hi</b>","meta":{"capturedAt":1700000000000},"stored":false}})";
  const std::string stored =
      R"({"result":{"id":"kst_7","html":"<b>old</b>","meta":{"capturedAt":1700000000000,"dropped":["a.png","b.woff","c.css"]},"stored":true}})";
  const std::string text_reply =
      R"({"result":{"id":"kst_7","html":"text form, part 2","part":2,"parts":3,"meta":{},"stored":true}})";
  const std::string ask7 =
      R"({"id":1,"op":"snapshot","pid":4242,"pick":"kst_7","text":false,"freshShot":false})";
  struct Case {
    SnapshotRun run;
    std::vector<std::string> want_requests;
    int want_code;
    std::string want_out, want_err;
    // A file the run leaves, relative to the home's folder or the working
    // one as <home>/... or <work>/..., and its content.
    std::string want_file = {}, want_content = {};
  };
  const Case cases[] = {
      {{{"7"}, plain},
       {ask7},
       0,
       "<home>/snapshots/kst_7.html\n",
       "",
       "<home>/snapshots/kst_7.html",
       "<b>hi</b>"},
      {{{"kst_7", "-o", "out.html"}, plain},
       {ask7},
       0,
       "<work>/out.html\n",
       "",
       "<work>/out.html",
       "<b>hi</b>"},
      // The word after -o is never the pick id.
      {{{"--out", "new/deep/x.html", "#7"}, plain},
       {ask7},
       0,
       "<work>/new/deep/x.html\n",
       "",
       "<work>/new/deep/x.html",
       "<b>hi</b>"},
      {{{"7", "--motion"}, stored},
       {R"({"id":1,"op":"snapshot","pid":4242,"pick":"kst_7","text":false,"freshShot":false,"motion":true})"},
       0,
       "<home>/snapshots/kst_7.html\n",
       "kst: reusing the stored snapshot of kst_7 (captured 1700000000000)\n"
       "kst: 3 resource(s) not inlined (see \"dropped\" in the file's "
       "#kestrine-snapshot JSON)\n",
       "<home>/snapshots/kst_7.html",
       "<b>old</b>"},
      {{{"--selector", ".card", "--tab", "12"},
        R"({"result":{"id":"snap_5","html":"<div></div>","meta":{"dropped":[]},"stored":false}})"},
       {R"({"id":1,"op":"snapshot","pid":4242,"selector":".card","tabId":"12","text":false,"freshShot":false})"},
       0,
       "<home>/snapshots/snap_5.html\n",
       "",
       "<home>/snapshots/snap_5.html",
       "<div></div>"},
      // The text form goes out as it is, without notices.
      {{{"7", "--text", "--part", "2"}, text_reply},
       {R"({"id":1,"op":"snapshot","pid":4242,"pick":"kst_7","text":true,"part":"2","freshShot":false})"},
       0,
       "text form, part 2",
       ""},
      {{{"7", "--text", "-o", "t.txt"}, text_reply},
       {R"({"id":1,"op":"snapshot","pid":4242,"pick":"kst_7","text":true,"freshShot":false})"},
       0,
       "<work>/t.txt\n",
       "kst: reusing the stored snapshot of kst_7 (captured undefined)\n",
       "<work>/t.txt",
       "text form, part 2"},
      {{{"9"}, R"j({"error":"no pick kst_9 (the hub keeps the last 200)"})j"},
       {R"({"id":1,"op":"snapshot","pid":4242,"pick":"kst_9","text":false,"freshShot":false})"},
       1,
       "",
       "kst: no pick kst_9 (the hub keeps the last 200)\n"},
      // Neither a pick nor a selector: nothing is asked.
      {{{}, plain},
       {},
       1,
       "",
       "kst snapshot needs a pick id: <home>/kst snapshot <pick-id>, e.g. "
       "<home>/kst snapshot 7 for [element #7] (or --selector <css> for an "
       "element in a tab)\n"},
      {{{"--text", "--selector"}, plain},
       {},
       1,
       "",
       "kst snapshot needs a pick id: <home>/kst snapshot <pick-id>, e.g. "
       "<home>/kst snapshot 7 for [element #7] (or --selector <css> for an "
       "element in a tab)\n"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.run.args) what += a + " ";
    SCOPED_TRACE(what);
    const SnapshotOutcome got = Snapshot(c.run);
    EXPECT_EQ(got.requests, c.want_requests);
    EXPECT_EQ(got.code, c.want_code);
    EXPECT_EQ(got.out, c.want_out);
    EXPECT_EQ(got.err, c.want_err);
    if (!c.want_file.empty()) {
      std::string file = c.want_file;
      file.replace(
          0, 6,
          c.want_file.starts_with("<home>") ? home_.path() : work_.path());
      EXPECT_EQ(ReadFile(file).value_or("(missing)"), c.want_content);
    }
  }
  // The folders made on the way are the user's alone, and so is a
  // snapshot kept in the home.
  struct stat st;
  ASSERT_EQ(stat(home_.Sub("snapshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* kept : {"snapshots/kst_7.html", "snapshots/snap_5.html"}) {
    ASSERT_EQ(stat(home_.Sub(kept).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << kept;
  }
  ASSERT_EQ(stat(work_.Sub("new/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(work_.Sub("new/deep/x.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~Umask());
}

TEST_F(SnapshotCmdTest, ASecondRunReplacesTheFileAndAnUnwritablePathFails) {
  const std::string reply =
      R"({"result":{"id":"kst_7","html":"<i>second</i>","meta":{},"stored":false}})";
  work_.Write("out.html", "a much longer first version of the file");
  SnapshotOutcome got = Snapshot({{"7", "-o", "out.html"}, reply});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(ReadFile(work_.Sub("out.html")).value_or(""), "<i>second</i>");

  // A file where a folder should be: the file system's message.
  work_.Write("plain", "x");
  got = Snapshot({{"7", "-o", "plain/out.html"}, reply});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "kst: open <work>/plain/out.html: Not a directory\n");
}

}  // namespace
}  // namespace kst::cli
