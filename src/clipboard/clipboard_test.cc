// The clipboard layer against fake clipboard tools on PATH and real files.
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "clipboard/file.h"
#include "clipboard/system.h"
#include "clipboard/test_tools.h"
#include "clipboard/tool.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/testkit.h"

namespace kst::clipboard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Failures the clipboard reported.
struct Errors {
  task::Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
  Clipboard::OnError Hook() {
    return [this](std::string_view name, const Error& e) {
      task::MutexLock lock(&mu);
      seen.push_back(std::string(name) + ": " + e.message());
    };
  }
  std::vector<std::string> Seen() {
    task::MutexLock lock(&mu);
    return seen;
  }
};

TEST(ClipboardTest, CopiesLandInOrderAndTheNewestWins) {
  FakeTools tools;
  Errors errors;
  {
    Clipboard board(ToolBackend(tools.Pair()), errors.Hook());
    EXPECT_EQ(board.Name(), "copy");
    // The first copy is held up; the two behind it wait without holding
    // Put up, and only the newest of them is written after it.
    tools.Touch("hold");
    board.Put("one");
    EXPECT_TRUE(testkit::WaitUntil([&] { return tools.Exists("started"); }));
    board.Put("two");
    board.Put("three");
    // Until the writer is done, the clipboard holds what it will hold.
    EXPECT_EQ(board.Get(seconds(2)), "three");
    EXPECT_EQ(tools.Read("log"), "(missing)");
    tools.Remove("hold");
    EXPECT_TRUE(testkit::WaitUntil(
        [&] { return tools.Read("log") == "\none\n\nthree\n"; }));
    // Once it is, the clipboard is read back through the paste tool.
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return board.Get(seconds(2)) == "three" && tools.Exists("pastes");
    }));

    tools.Touch("fail");
    board.Put("four");
    EXPECT_TRUE(testkit::WaitUntil([&] { return !errors.Seen().empty(); }));
    EXPECT_EQ(errors.Seen(), std::vector<std::string>{"copy: exit status 4"});
    tools.Remove("fail");

    // A copy still waiting when the clipboard goes is written first.
    tools.Remove("started");
    tools.Touch("hold");
    board.Put("five");
    EXPECT_TRUE(testkit::WaitUntil([&] { return tools.Exists("started"); }));
    board.Put("six");
    tools.Remove("hold");
  }
  EXPECT_EQ(tools.Read("board"), "six");
}

TEST(ClipboardTest, AHungPasteGivesAnEmptyClipboardInTime) {
  FakeTools tools;
  Clipboard board(ToolBackend(tools.Pair()));
  tools.Touch("hang");
  const auto start = steady_clock::now();
  EXPECT_EQ(board.Get(milliseconds(300)), "");
  EXPECT_LT(steady_clock::now() - start, seconds(5));

  // A tool that is not there is an empty clipboard too.
  Clipboard missing(
      ToolBackend({.copy = {"kst-no-copy"}, .paste = {"kst-no-paste"}}));
  EXPECT_EQ(missing.Get(milliseconds(300)), "");
}

TEST(ClipboardTest, AFailedPasteSaysWhyInTheFirstLineOfItsErrors) {
  FakeTools tools;
  tools.Touch("broken");
  Result<std::string> text = ToolBackend(tools.Pair())->Read(seconds(2));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(),
            "exit status 3: paste: no display to read the clipboard of");
}

TEST(ClipboardTest, FileStandsInBothWays) {
  testkit::TempDir dir;
  Errors errors;
  const std::string path = dir.Sub("clip");
  Clipboard board(FileBackend(path), errors.Hook());
  EXPECT_EQ(board.Get(seconds(2)), "");  // no file yet
  board.Put("[element #1](x)");
  // Written before Put returns, readable by the user alone.
  EXPECT_EQ(FileText(path), "[element #1](x)");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  dir.Write("clip", "something else");
  EXPECT_EQ(board.Get(seconds(2)), "something else");

  Clipboard nowhere(FileBackend(dir.Sub("no/such/clip")), errors.Hook());
  nowhere.Put("x");
  ASSERT_EQ(errors.Seen().size(), 1u);
  EXPECT_TRUE(
      errors.Seen()[0].starts_with("file: write " + dir.Sub("no/such/clip")))
      << errors.Seen()[0];
}

// The one told of a failed file write may use the clipboard, Put and Get
// included: it is told once the clipboard's lock is let go. (Told under
// the lock, Put would never return; the test stops at its limit instead.)
TEST(ClipboardTest, TheOneToldOfAFailureMayUseTheClipboard) {
  testkit::TempDir dir;
  struct Told {
    task::Mutex mu;
    int calls GUARDED_BY(mu) = 0;
    std::vector<std::string> seen GUARDED_BY(mu);
  } told;
  Clipboard* self = nullptr;
  Clipboard board(FileBackend(dir.Sub("no/such/clip")),
                  [&](std::string_view name, const Error&) {
                    bool first = false;
                    {
                      task::MutexLock lock(&told.mu);
                      first = told.calls++ == 0;
                    }
                    if (first) self->Put("again");  // fails and tells too
                    const std::string now = self->Get(seconds(2));
                    task::MutexLock lock(&told.mu);
                    told.seen.push_back(std::string(name) + ": '" + now + "'");
                  });
  self = &board;
  std::atomic<bool> done = false;
  std::thread putter([&] {
    board.Put("x");
    done = true;
  });
  if (!testkit::WaitUntil([&] { return done.load(); }, seconds(10))) {
    ADD_FAILURE() << "Put did not return";
    std::abort();  // the putter holds the clipboard's lock for good
  }
  putter.join();
  task::MutexLock lock(&told.mu);
  EXPECT_EQ(told.seen, (std::vector<std::string>{"file: ''", "file: ''"}));
}

TEST(SystemTest, ChoosesFromTheEnvironment) {
  FakeTools tools;
  const std::string both = tools.Aliases("both", true);
  const std::string x11 = tools.Aliases("x11", false);
  testkit::TempDir home;
  struct Case {
    std::string name;
    std::optional<std::string> file, wayland, display;
    std::string path;  // PATH
    std::string want;  // Name() of the choice
  };
  const std::string with = both + ":/usr/bin:/bin";
  const std::string without = "/nonexistent";
  const Case cases[] = {
      {"file wins", home.Sub("f"), "wayland-0", ":0", with, "file"},
      {"empty file variable", "", "wayland-0", ":0", with, "wl-copy"},
      {"x11", std::nullopt, std::nullopt, ":0", with, "xclip"},
      {"x11 when wayland lacks its tools", std::nullopt, "wayland-0", ":0",
       x11 + ":/usr/bin:/bin", "xclip"},
      {"no display", std::nullopt, std::nullopt, std::nullopt, with, "file"},
      {"no tools", std::nullopt, "wayland-0", ":0", without, "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv file(kFileVariable, c.file);
    testkit::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    testkit::ScopedEnv display("DISPLAY", c.display);
    testkit::ScopedEnv path("PATH", c.path);
    EXPECT_EQ(System(home.path())->Name(), c.want);
  }

  // Each tool gets the arguments it needs, and text travels unchanged.
  const struct {
    std::optional<std::string> wayland, display;
    std::string log, pastes;
  } runs[] = {
      {"wayland-0", std::nullopt, "\nline\n", "--no-newline\n"},
      {std::nullopt, ":0", "-selection clipboard -in\nline\n",
       "-selection clipboard -out\n"},
  };
  for (const auto& r : runs) {
    tools.Remove("log");
    tools.Remove("pastes");
    testkit::ScopedEnv file(kFileVariable, std::nullopt);
    testkit::ScopedEnv wayland("WAYLAND_DISPLAY", r.wayland);
    testkit::ScopedEnv display("DISPLAY", r.display);
    testkit::ScopedEnv path("PATH", with);
    {
      Clipboard board(System(home.path()));
      board.Put("line");
    }
    EXPECT_EQ(tools.Read("log"), r.log);
    Clipboard board(System(home.path()));
    EXPECT_EQ(board.Get(seconds(2)), "line");
    EXPECT_EQ(tools.Read("pastes"), r.pastes);
  }

  // With nothing else, the home directory keeps the text.
  testkit::ScopedEnv file(kFileVariable, std::nullopt);
  testkit::ScopedEnv display("DISPLAY", std::nullopt);
  testkit::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  Clipboard board(System(home.path()));
  board.Put("kept");
  EXPECT_EQ(FileText(home.Sub("clipboard.txt")), "kept");
}

}  // namespace
}  // namespace kst::clipboard
