#include "hub/picks/clipboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/limits.h"
#include "clipboard/file.h"
#include "clipboard/test_tools.h"
#include "hub/picks/picks.h"
#include "hub/picks/test_picks.h"
#include "js/json.h"

namespace kst::hub {
namespace {

namespace fs = std::filesystem;
using clipboard::FileText;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A hub whose clipboard is the file clip.txt in its home, or the fake
// `tools`.
class ClipHub : public PicksHub {
 public:
  explicit ClipHub(const clipboard::FakeTools* tools = nullptr)
      : board_(home() + "/clip.txt") {
    t().Task([&] {
      hub().AssertHeld();
      UseClipboard(hub(), tools ? clipboard::ToolBackend(tools->Pair())
                                : clipboard::FileBackend(board_));
    });
  }
  const std::string& board() const { return board_; }
  std::string Md(int n) const {
    return home() + "/shots/kst_" + std::to_string(n) + ".md";
  }
  std::string Link(int n) const {
    return "[element #" + std::to_string(n) + "](" + Md(n) + ")";
  }

 private:
  std::string board_;
};

TEST(ClipboardStackTest, CopiesPileUpWhileTheClipboardHoldsTheirText) {
  ClipHub h;
  auto c = h.Connect();
  const std::string pick = R"({"id":1,"op":"pick","data":{"tag":"a"}})";
  struct Step {
    std::string name;
    std::string before;  // what happens first: a pasted or a copy elsewhere
    std::string want;    // the clipboard afterwards, KSTn standing for links
    js::Value label;
  };
  const Step steps[] = {
      {"first copy", "", "KST1", "Clipboard"},
      {"second copy", "", "KST1\nKST2", "Clipboard (2)"},
      {"third copy", "", "KST1\nKST2\nKST3", "Clipboard (3)"},
      {"after a copy elsewhere", "elsewhere", "KST4", "Clipboard"},
      {"growing again", "", "KST4\nKST5", "Clipboard (2)"},
      {"after a paste", "pasted", "KST6", "Clipboard"},
      // An emptied clipboard no longer holds the stack either.
      {"after the clipboard emptied", "emptied", "KST7", "Clipboard"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.before == "elsewhere") {
      ASSERT_TRUE(WriteFileAtomic(h.board(), "some other text", 0644));
    } else if (s.before == "emptied") {
      ASSERT_TRUE(WriteFileAtomic(h.board(), "", 0644));
    } else if (s.before == "pasted") {
      EXPECT_EQ(js::Stringify(PicksHub::Ask(
                    *c, R"({"id":2,"op":"clipboard_pasted","x":1})")),
                R"({"replyTo":2,"result":true})");
    }
    std::string want = s.want;
    for (int n = 9; n >= 1; --n) {
      const std::string key = "KST" + std::to_string(n);
      for (size_t at; (at = want.find(key)) != std::string::npos;) {
        want.replace(at, key.size(), h.Link(n));
      }
    }
    const js::Value reply = PicksHub::Ask(*c, pick);
    EXPECT_EQ(js::Get(reply, "result", "copiedText"), js::Value(want))
        << js::Stringify(reply);
    EXPECT_EQ(js::Get(reply, "result", "label"), s.label);
    EXPECT_EQ(FileText(h.board()), want);
  }
  // Once a reply has it, no pick keeps the text of its copy: a stack
  // never pasted keeps every pick it copied, and each such text holds the
  // whole stack of its moment.
  h.t().Task([&] {
    h.hub().AssertHeld();
    ASSERT_EQ(h.hub().picks.store.size(), std::size(steps));
    for (const PickRef& p : h.hub().picks.store) {
      EXPECT_FALSE(p->copied) << p->id;
    }
  });
}

TEST(ClipboardStackTest, EveryCopysTextIsBuiltAgain) {
  ClipHub h;
  auto c = h.Connect();
  PicksHub::Ask(*c,
                R"({"op":"pick","session":"clipboard","data":{"tag":"a"}})");
  PicksHub::Ask(*c,
                R"({"op":"pick","session":"clipboard","data":{"tag":"b"}})");
  std::string copied;
  h.t().Task([&] {
    Hub& hub = h.hub();
    hub.AssertHeld();
    // A narration of kst_2 copied on top of the stack, and then kst_1
    // losing the hosted link it had: the stack's text follows.
    NarrationDone done;
    done.text = "see [element #2] ";
    done.picks = {hub.picks.store[1]};
    PickRef first = hub.picks.store[0];
    first->hosted = js::NewObject("view", "https://share.example/s/abc", "shot",
                                  nullptr, "expiresAt", nullptr);
    CopyTo(hub, done.picks, [done](Hub& hh) {
      hh.AssertHeld();
      return NarrationText(hh, done);
    });
    copied = FileText(h.board());
    first->hosted = nullptr;
    RefreshClipboard(hub, *first);
  });
  EXPECT_EQ(copied, "[element #1](https://share.example/s/abc)\n" + h.Link(2) +
                        "\nsee " + h.Link(2));
  EXPECT_EQ(FileText(h.board()),
            h.Link(1) + "\n" + h.Link(2) + "\nsee " + h.Link(2));

  // Once the clipboard holds something else, nothing is put back.
  ASSERT_TRUE(WriteFileAtomic(h.board(), "mine", 0644));
  h.t().Task([&] {
    h.hub().AssertHeld();
    RefreshClipboard(h.hub(), *h.hub().picks.store[0]);
  });
  EXPECT_EQ(FileText(h.board()), "mine");
}

TEST(ClipboardStackTest, MarkdownFilesFollowThePicksTheStoreHolds) {
  ClipHub h;
  auto c = h.Connect();
  auto copy = [&](const std::string& tag) {
    PicksHub::Ask(*c, R"({"op":"pick","session":"clipboard","data":{"tag":")" +
                          tag + R"("}})");
  };
  // The files are written off the hub lock, soon after the reply.
  auto holds = [&](int n, const std::string& tag) {
    return testkit::WaitUntil([&] {
      return ReadFile(h.Md(n)).value_or("").find(" <" + tag + ">") !=
             std::string::npos;
    });
  };
  copy("a");
  copy("b");
  copy("c");
  ASSERT_TRUE(holds(1, "a"));
  ASSERT_TRUE(holds(2, "b"));
  ASSERT_TRUE(holds(3, "c"));

  // Every copy builds the links of the whole stack again; of the files
  // only kst_2's, whose pick changed, is written again. kst_1's stays as
  // it is, and the file of the dropped kst_3 is removed with its pick,
  // never to be written again.
  ASSERT_TRUE(WriteFileAtomic(h.Md(1), "left alone", 0600));
  h.t().Task([&] {
    Hub& hub = h.hub();
    hub.AssertHeld();
    hub.picks.store[1]->data.Set("tag", "B");
    DropPicks(hub, {hub.picks.store[2]});
  });
  EXPECT_TRUE(testkit::WaitUntil([&] { return !fs::exists(h.Md(3)); }));
  copy("d");
  EXPECT_TRUE(holds(4, "d"));
  EXPECT_TRUE(holds(2, "B"));
  EXPECT_EQ(ReadFile(h.Md(1)).value_or(""), "left alone");
  EXPECT_FALSE(fs::exists(h.Md(3)));
  EXPECT_EQ(FileText(h.board()),
            h.Link(1) + "\n" + h.Link(2) + "\n" + h.Link(3) + "\n" + h.Link(4));
}

TEST(ClipboardStackTest, TheStackKeepsNoPickTheStoreLetGoAndStaysBounded) {
  // Picks the store lets go leave the stack's memory too; their copies
  // keep their lines.
  {
    ClipHub h;
    h.AddSession("s_1", "claude · app");
    auto c = h.Connect();
    std::vector<std::weak_ptr<Pick>> copied;
    for (int i = 0; i < 3; ++i) {
      PicksHub::Ask(
          *c, R"({"op":"pick","session":"clipboard","data":{"tag":"a"}})");
      h.t().Task([&] {
        h.hub().AssertHeld();
        copied.push_back(h.hub().picks.store.back());
      });
    }
    for (int i = 0; i < kMaxPicks; ++i) {
      PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","data":{"tag":"b"}})");
    }
    for (size_t i = 0; i < copied.size(); ++i) {
      EXPECT_TRUE(copied[i].expired()) << "kst_" << i + 1 << " is still held";
    }
    const js::Value reply = PicksHub::Ask(
        *c, R"({"op":"pick","session":"clipboard","data":{"tag":"c"}})");
    EXPECT_EQ(js::Get(reply, "result", "copiedText"),
              js::Value(h.Link(1) + "\n" + h.Link(2) + "\n" + h.Link(3) + "\n" +
                        h.Link(kMaxPicks + 4)));
    EXPECT_EQ(js::Get(reply, "result", "label"), js::Value("Clipboard (4)"));
    EXPECT_TRUE(h.t().log().Lines("clipboard: the stack").empty());
  }

  // Past the count, the oldest copies go, said once.
  {
    ClipHub h;
    auto c = h.Connect();
    const int copies = static_cast<int>(kClipCopies) + 5;
    js::Value last;
    for (int i = 0; i < copies; ++i) {
      last = PicksHub::Ask(
          *c, R"({"op":"pick","session":"clipboard","data":{"tag":"a"}})");
    }
    EXPECT_EQ(js::Get(last, "result", "label"),
              js::Value(fmt::format("Clipboard ({})", kClipCopies)));
    const std::string text = FileText(h.board());
    EXPECT_TRUE(text.starts_with(h.Link(6) + "\n")) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("\n" + h.Link(copies)));
    EXPECT_EQ(h.t()
                  .log()
                  .Lines("clipboard: the stack's oldest copies dropped: it "
                         "keeps at most 200 copies and 1 MiB of text")
                  .size(),
              1u)
        << h.t().log().Text();
    h.t().Task([&] {
      h.hub().AssertHeld();
      for (const ClipCopy& copy : h.hub().clip.stack->copies) {
        for (const PickRef& p : copy.picks) EXPECT_TRUE(p->held) << p->id;
      }
    });
  }

  // Past the text's bound, the oldest copies go too; the newest stays
  // whatever its size.
  {
    ClipHub h;
    struct Step {
      size_t bytes;
      char fill;
      std::string want;  // the stack's copies afterwards, by fill
    };
    const Step steps[] = {
        {kClipTextBytes / 4, 'a', "a"},
        {kClipTextBytes * 2 / 5, 'b', "ab"},
        {kClipTextBytes * 2 / 5, 'c', "bc"},
        {kClipTextBytes * 2, 'd', "d"},
        {10, 'e', "e"},
    };
    for (const Step& s : steps) {
      h.t().Task([&] {
        Hub& hub = h.hub();
        hub.AssertHeld();
        CopyTo(hub, {},
               [text = std::string(s.bytes, s.fill)](Hub&) { return text; });
        std::string have;
        for (const ClipCopy& copy : hub.clip.stack->copies) {
          have += copy.text(hub)[0];
        }
        EXPECT_EQ(have, s.want) << s.fill;
      });
    }
    EXPECT_EQ(h.t().log().Lines("clipboard: the stack's oldest").size(), 1u);
  }
}

TEST(ClipboardStackTest, CopiesCloseTogetherLandInOrder) {
  clipboard::FakeTools tools;
  ClipHub h(&tools);
  auto c = h.Connect();
  const std::string pick = R"({"op":"pick","data":{"tag":"a"}})";
  // The first copy is held up; the picks after it neither wait for it
  // nor find the clipboard without their stack's text.
  tools.Touch("hold");
  PicksHub::Ask(*c, pick);
  PicksHub::Ask(*c, pick);
  const js::Value third = PicksHub::Ask(*c, pick);
  EXPECT_EQ(js::Get(third, "result", "label"), js::Value("Clipboard (3)"));
  EXPECT_EQ(tools.Read("log"), "(missing)");
  tools.Remove("hold");
  const std::string all = h.Link(1) + "\n" + h.Link(2) + "\n" + h.Link(3);
  // The newest text is the last written.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return tools.Read("log").ends_with("\n" + all + "\n");
  })) << tools.Read("log");
  EXPECT_EQ(tools.Read("board"), all);
}

TEST(ClipboardStackTest, AFailingOrHungClipboardNeverHoldsTheHub) {
  clipboard::FakeTools tools;
  ClipHub h(&tools);
  auto c = h.Connect();
  const std::string pick = R"({"op":"pick","data":{"tag":"a"}})";
  tools.Touch("fail");
  PicksHub::Ask(*c, pick);
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return !h.t().log().Lines("clipboard: copy failed").empty(); }));
  EXPECT_EQ(h.t().log().Lines("clipboard:"),
            h.t().log().Lines("clipboard: copy failed exit status 4"));
  tools.Remove("fail");

  // A clipboard that never answers reads as empty after 2 s: the stack
  // starts again.
  tools.Touch("hang");
  const auto start = steady_clock::now();
  const js::Value second = PicksHub::Ask(*c, pick);
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, seconds(8));
  EXPECT_EQ(js::Get(second, "result", "copiedText"), js::Value(h.Link(2)));
  EXPECT_EQ(js::Get(second, "result", "label"), js::Value("Clipboard"));
}

}  // namespace
}  // namespace kst::hub
