#include "hub/picks/clipboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/limits.h"
#include "clipboard/file.h"
#include "clipboard/test_tools.h"
#include "format/batch.h"
#include "hub/clock.h"
#include "hub/file_writes.h"
#include "hub/narration/narration_state.h"
#include "hub/picks/hosted.h"
#include "hub/picks/picks.h"
#include "hub/picks/test_picks.h"
#include "hub/test_disk.h"
#include "js/json.h"
#include "testkit/http_server.h"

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
  explicit ClipHub(const clipboard::FakeTools* tools = nullptr,
                   HubOptions options = {})
      : PicksHub(std::move(options)), board_(home() + "/clip.txt") {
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
  // Returns once the files the hub was asked to write so far are written:
  // its writes land in the order asked.
  void WritesLanded() {
    t().TaskToEnd([&](Hub& hub) {
      hub.AssertHeld();
      ASSERT_TRUE(hub.rt.Wait(WriteFileLater(hub, home() + "/landed", "")));
    });
  }

 private:
  std::string board_;
};

// Gives `pick` the hosted page `view`, as a finished upload does.
void HostAt(Pick& pick, const std::string& view, js::Value expires = nullptr)
    REQUIRES(hub_state) {
  pick.hosted =
      js::NewObject("view", view, "shot", nullptr, "expiresAt", expires);
  ++pick.revision;
}

// Copies `pick` by itself, as a clipboard pick is copied, and waits until
// the copy is made.
void CopyAlone(Hub& hub, const PickRef& pick) REQUIRES(hub.mu(), hub_state) {
  hub.rt.Wait(
      CopyTo(hub, {pick}, [](Hub& hh, const std::vector<PickRef>& picks) {
        hh.AssertHeld();
        return AsCopied(hh, picks);
      }));
}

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
  h.t().TaskToEnd([&](Hub& hub) {
    hub.AssertHeld();
    // A narration of kst_2 copied on top of the stack, and then kst_1
    // losing the hosted link it had: the stack's text follows.
    PickRef first = hub.picks.store[0];
    HostAt(*first, "https://share.example/s/abc");
    hub.rt.Wait(CopyTo(hub, {hub.picks.store[1]},
                       [](Hub& hh, const std::vector<PickRef>& picks) {
                         hh.AssertHeld();
                         return NarrationText(hh, "see [element #2] ", picks);
                       }));
    copied = FileText(h.board());
    first->hosted = nullptr;
    ++first->revision;
    hub.rt.Wait(RefreshClipboard(hub, first));
  });
  EXPECT_EQ(copied, "[element #1](https://share.example/s/abc)\n" + h.Link(2) +
                        "\nsee " + h.Link(2));
  EXPECT_EQ(FileText(h.board()),
            h.Link(1) + "\n" + h.Link(2) + "\nsee " + h.Link(2));

  // Once the clipboard holds something else, nothing is put back.
  ASSERT_TRUE(WriteFileAtomic(h.board(), "mine", 0644));
  h.t().TaskToEnd([&](Hub& hub) {
    hub.AssertHeld();
    hub.rt.Wait(RefreshClipboard(hub, hub.picks.store[0]));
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
  auto holds = [&](int n, const std::string& tag) {
    return ReadFile(h.Md(n)).value_or("").find(" <" + tag + ">") !=
           std::string::npos;
  };
  // The files a reply names are there once it comes.
  copy("a");
  EXPECT_TRUE(holds(1, "a"));
  copy("b");
  EXPECT_TRUE(holds(2, "b"));
  copy("c");
  EXPECT_TRUE(holds(3, "c"));

  // Every copy builds the links of the whole stack again; of the files
  // only kst_2's, whose pick changed, is written again (off the hub lock,
  // the older text there meanwhile). kst_1's stays as it is, and the file
  // of the dropped kst_3 is removed with its pick, never to be written or
  // named again.
  ASSERT_TRUE(WriteFileAtomic(h.Md(1), "left alone", 0600));
  h.t().Task([&] {
    Hub& hub = h.hub();
    hub.AssertHeld();
    hub.picks.store[1]->data.Set("tag", "B");
    ++hub.picks.store[1]->revision;
    DropPicks(hub, {hub.picks.store[2]});
  });
  EXPECT_TRUE(testkit::WaitUntil([&] { return !fs::exists(h.Md(3)); }));
  copy("d");
  EXPECT_TRUE(holds(4, "d"));
  h.WritesLanded();
  EXPECT_TRUE(holds(2, "B"));
  EXPECT_EQ(ReadFile(h.Md(1)).value_or(""), "left alone");
  EXPECT_FALSE(fs::exists(h.Md(3)));
  EXPECT_EQ(FileText(h.board()),
            h.Link(1) + "\n" + h.Link(2) + "\n[element #3]\n" + h.Link(4));
}

// A text that links a pick's Markdown file goes out only once the file is
// on disk: in a reply, and on the clipboard. Here the file's write stalls,
// as on a hung network home: the text waits for it, and nobody else does.
TEST(ClipboardStackTest, ATextLinksAFileOnlyOnceItIsOnDisk) {
  struct Case {
    std::string name;
    // With an agent session, a pick no longer goes to the clipboard by
    // itself: kst_1 is made for it first, without a file.
    bool session;
    // A finished narration of kst_1 with this text, if any.
    std::string narration;
    std::string request;
    // Where the reply carries the text, and the text, KST1 standing for
    // kst_1's link.
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"a copied pick", false, "", R"({"id":1,"op":"pick","data":{"tag":"a"}})",
       "copiedText", "KST1"},
      {"the text of a pick", true, "",
       R"({"id":1,"op":"pick_text","pick":"kst_1"})", "text", "KST1"},
      {"the text of a narration", true, "see [element #1] here",
       R"({"id":1,"op":"pick_text","pick":"nr1"})", "text", "see KST1 here"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StallingDisk disk("kst_1.md");
    ClipHub h(nullptr, disk.Options());
    const StallingDisk::OpenAtEnd open_at_end(disk);
    auto c = h.Connect();
    auto other = h.Connect();
    if (k.session) {
      h.AddSession("s_1", "claude · app");
      PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","data":{"tag":"a"}})");
    }
    if (!k.narration.empty()) {
      h.t().Task([&](Hub& hub) {
        hub.AssertHeld();
        hub.narration.done.push_back(
            NarrationDone{"nr1", k.narration, {hub.picks.store[0]}, 1});
      });
    }
    std::string want = k.want;
    want.replace(want.find("KST1"), 4, h.Link(1));

    c->Send(k.request);
    std::optional<std::string> early;
    ASSERT_TRUE(testkit::WaitUntil([&] {
      early = c->ReadLine(milliseconds(10));
      return early || disk.Stalled();
    }));
    ASSERT_EQ(early, std::nullopt) << "answered before its file was written";
    EXPECT_EQ(
        js::Get(PicksHub::Ask(*other, R"({"id":2,"op":"status"})"), "replyTo"),
        js::Value(2));
    early = c->ReadLine(milliseconds(50));
    EXPECT_EQ(early, std::nullopt) << "answered before its file was written";
    EXPECT_EQ(FileText(h.board()).find("kst_1.md"), std::string::npos);
    disk.Open();
    const js::Value reply = early ? js::Parse(*early).value_or(js::Value())
                                  : c->ReadUntil("replyTo", 1);
    EXPECT_TRUE(fs::exists(h.Md(1)));
    EXPECT_EQ(js::Get(reply, "result", k.key), js::Value(want))
        << js::Stringify(reply);
    if (k.key == "copiedText") {
      EXPECT_EQ(FileText(h.board()), want);
    }
  }

  // A hosted link withdrawn: the clipboard goes back to the pick's file
  // once that is there.
  StallingDisk disk("kst_1.md");
  ClipHub h(nullptr, disk.Options());
  const StallingDisk::OpenAtEnd open_at_end(disk);
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","data":{"tag":"a"}})");
  const std::string hosted = "[element #1](https://share.example/s/abc)";
  h.t().TaskToEnd([](Hub& hub) {
    hub.AssertHeld();
    PickRef pick = hub.picks.store[0];
    HostAt(*pick, "https://share.example/s/abc");
    CopyAlone(hub, pick);
  });
  ASSERT_EQ(FileText(h.board()), hosted);
  h.t().Task([](Hub& hub) {
    hub.AssertHeld();
    PickRef pick = hub.picks.store[0];
    pick->hosted = nullptr;
    ++pick->revision;
    hub.rt.Wait(RefreshClipboard(hub, pick));
  });
  ASSERT_TRUE(disk.WaitStalled());
  ASSERT_EQ(FileText(h.board()), hosted);
  disk.Open();
  bool there = false;
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        if (FileText(h.board()) != h.Link(1)) return false;
        there = fs::exists(h.Md(1));
        return true;
      },
      seconds(10)))
      << FileText(h.board());
  EXPECT_TRUE(there) << "the clipboard named the file before it was there";
}

// Copies pile up in the order they came, also when the file of one takes
// its time and a copy after it has none to wait for.
TEST(ClipboardStackTest, ACopyWaitingForItsFileKeepsItsPlace) {
  StallingDisk disk("kst_2.md");
  ClipHub h(nullptr, disk.Options());
  const StallingDisk::OpenAtEnd open_at_end(disk);
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","data":{"tag":"a"}})");
  c->Send(R"({"id":2,"op":"pick","session":"clipboard","data":{"tag":"b"}})");
  ASSERT_TRUE(disk.WaitStalled());
  // kst_1, copied next, links its hosted page: no file to wait for.
  const std::string hosted = "[element #1](https://share.example/s/one)";
  h.t().Task([](Hub& hub) {
    hub.AssertHeld();
    PickRef pick = hub.picks.store[0];
    HostAt(*pick, "https://share.example/s/one");
    CopyAlone(hub, pick);
  });
  ASSERT_EQ(FileText(h.board()).find("share.example"), std::string::npos)
      << "the later copy went ahead of the one waiting for its file";
  disk.Open();
  const js::Value reply = c->ReadUntil("replyTo", 2, seconds(10));
  EXPECT_EQ(js::Get(reply, "result", "copiedText"), js::Value(h.Link(2)))
      << js::Stringify(reply);
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return FileText(h.board()) == h.Link(2) + "\n" + hosted; },
      seconds(10)))
      << FileText(h.board());
}

// A file that cannot be written is not linked: the chip stands alone, the
// log says why, and the next copy writes it again.
TEST(ClipboardStackTest, AFileThatCannotBeWrittenIsNotLinked) {
  StallingDisk disk("(nothing)");
  disk.FailWritesOf("kst_1.md");
  ClipHub h(nullptr, disk.Options());
  auto c = h.Connect();
  const std::string pick = R"({"id":1,"op":"pick","data":{"tag":"a"}})";
  EXPECT_EQ(js::Get(PicksHub::Ask(*c, pick), "result", "copiedText"),
            js::Value("[element #1]"));
  EXPECT_EQ(FileText(h.board()), "[element #1]");
  EXPECT_FALSE(fs::exists(h.Md(1)));
  const std::string said = "pick kst_1 markdown not saved: write " + h.Md(1) +
                           ": No space left on device";
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return h.t().log().Lines(said).size() == 1;
  })) << h.t().log().Text();

  disk.StopFailing();
  const std::string both = h.Link(1) + "\n" + h.Link(2);
  EXPECT_EQ(js::Get(PicksHub::Ask(*c, pick), "result", "copiedText"),
            js::Value(both));
  EXPECT_TRUE(fs::exists(h.Md(1)));
  EXPECT_EQ(FileText(h.board()), both);
}

// However the picks change between copies, the stack's text and files are
// what building them all again from the picks as they are now makes (the
// reference): each copy's links are its picks' hosted pages while all are
// live, else the files of those the store holds, else their chips; and
// each such file holds its pick's agent text as it is now, serialised
// afresh ("picked ... ago" aside, which is as of its writing).
TEST(ClipboardStackTest, TheStackIsWhatBuildingItAgainMakes) {
  ClipHub h;
  auto c = h.Connect();
  auto browser = h.Connect();
  std::vector<js::Value> cmds;
  // Sends `request` on `conn` and returns its reply; the browser commands
  // that come meanwhile go to `cmds`.
  auto ask = [&](testkit::LineClient& conn, const std::string& request) {
    conn.Send(request);
    for (;;) {
      js::Value line = conn.ReadValue();
      if (line.IsUndefined()) return line;
      if (js::Get(line, "type") == js::Value("cmd")) cmds.push_back(line);
      if (!js::Get(line, "replyTo").IsUndefined()) return line;
    }
  };
  auto answer = [&](const std::string& result) {
    if (cmds.empty()) cmds.push_back(browser->ReadUntil("type", "cmd"));
    browser->Send(R"({"replyTo":")" + js::Str(js::Get(cmds.front(), "cmdId")) +
                  "\"," + result + "}");
    cmds.erase(cmds.begin());
  };
  // Runs `fn` with the hub and its pick kst_<n> (lock held) until it
  // holds.
  using PickFn = std::function<bool(Hub&, Pick&)>;
  auto until = [&](int n, const PickFn& fn) {
    return testkit::WaitUntil([&] {
      bool holds = false;
      h.t().TaskToEnd([&](Hub& hub) {
        hub.AssertHeld();
        for (const PickRef& p : hub.picks.store) {
          if (p->id == "kst_" + std::to_string(n)) holds = fn(hub, *p);
        }
      });
      return holds;
    });
  };

  // The stack as the test made it: each copy's picks, and its
  // narration's text (empty for a pick copied alone).
  struct Copy {
    std::vector<PickRef> picks;
    std::string narration;
  };
  std::vector<Copy> copies;
  auto copied = [&](int n) {
    h.t().Task([&](Hub& hub) {
      hub.AssertHeld();
      copies.push_back({{hub.picks.store.back()}, ""});
      EXPECT_EQ(hub.picks.store.back()->id, "kst_" + std::to_string(n));
    });
  };
  const std::regex ago("picked [^ \n]+ ago");
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> files;
    h.t().TaskToEnd([&](Hub& hub) {
      hub.AssertHeld();
      for (const Copy& copy : copies) {
        bool hosted = true;
        for (const PickRef& p : copy.picks) {
          hosted = hosted && p->hosted && LinkLive(p->hosted);
        }
        std::string text = copy.narration;
        for (const PickRef& p : copy.picks) {
          const std::string chip = "[element #" + p->id.substr(4) + "]";
          std::string link = chip;
          if (hosted) {
            link += "(" + js::Str(p->hosted.Get("view")) + ")";
          } else if (p->held) {
            link += "(" + h.home() + "/shots/" + p->id + ".md)";
            files.emplace_back(
                h.home() + "/shots/" + p->id + ".md",
                format::Picks(js::Array{js::Value(PickObj(*p))}, true) + "\n");
          }
          if (copy.narration.empty()) {
            text += (text.empty() ? "" : "\n") + link;
          } else {
            text.replace(text.find(chip), chip.size(), link);
          }
        }
        texts.push_back(text);
      }
    });
    std::string want;
    for (const std::string& t : texts) want += (want.empty() ? "" : "\n") + t;
    EXPECT_EQ(FileText(h.board()), want);
    h.WritesLanded();
    for (const auto& [file, text] : files) {
      EXPECT_EQ(
          std::regex_replace(ReadFile(file).value_or("(missing)"), ago, "ago"),
          std::regex_replace(text, ago, "ago"))
          << file;
    }
  };
  const std::string plain = R"({"id":1,"op":"pick","data":{"tag":"p"}})";
  // A plain pick kst_<n> copied after `step`, and the stack checked.
  auto copy_plain = [&](int n, const std::string& step) {
    ask(*c, plain);
    copied(n);
    check(step);
  };

  // kst_1, whose snapshot the browser is asked for.
  ask(*browser,
      R"({"id":1,"op":"pick","tabId":5,"data":{"tag":"a","selector":"#a","url":"http://x/"}})");
  copied(1);
  check("a pick whose snapshot is on its way");
  answer(R"("result":{"html":"<a id=a>saved</a>","meta":{"v":1}})");
  ASSERT_TRUE(until(1, [](Hub& hub, Pick& p) {
    hub.AssertHeld();
    return p.snapshot == js::Value(true);
  }));
  copy_plain(2, "its snapshot saved");

  // kst_3, whose snapshot fails.
  ask(*browser,
      R"({"id":1,"op":"pick","tabId":5,"data":{"tag":"b","selector":"#b","url":"http://x/","content":"some text"}})");
  copied(3);
  answer(R"("error":"no such tab")");
  ASSERT_TRUE(until(3, [](Hub& hub, Pick& p) {
    hub.AssertHeld();
    return p.snapshot == js::Value(false);
  }));
  copy_plain(4, "a snapshot failed");

  // kst_5, whose component's source is found through the page's source
  // map.
  testkit::HttpServer dev;
  dev.Route(
      "GET", "/bundle.js",
      testkit::HttpReply{.body = "x\n//# sourceMappingURL=bundle.js.map"});
  dev.Route("GET", "/bundle.js.map",
            testkit::HttpReply::Json(200, js::Parse(R"({"version":3,
                    "sources":["webpack://app/./src/Card.tsx"],
                    "mappings":"AAWM"})")
                                              .value()));
  const js::Value react = js::NewObject(
      "source", "guess.tsx", "sourceApprox", true, "sourceStacks",
      js::Array{js::NewObject(
          "name", "Card", "stack",
          "Error: react-stack-top-frame\n    at jsxDEV (" + dev.url() +
              "/bundle.js/jsx-dev-runtime.js:1:1)\n    at Card (" + dev.url() +
              "/bundle.js:1:1)")});
  ask(*c,
      js::Stringify(js::NewObject("id", 1, "op", "pick", "data",
                                  js::NewObject("tag", "c"), "react", react)));
  copied(5);
  ASSERT_TRUE(until(5, [](Hub& hub, Pick& p) {
    hub.AssertHeld();
    return js::Get(p.react, "source") == js::Value("src/Card.tsx:12");
  }));
  copy_plain(6, "a source looked up");

  // kst_2 hosted for a short while, as an upload gives it.
  ASSERT_TRUE(until(2, [](Hub& hub, Pick& p) {
    hub.AssertHeld();
    HostAt(p, "https://share.example/s/two", Now() + 300);
    return true;
  }));
  copy_plain(7, "a hosted link");
  ASSERT_TRUE(until(2, [](Hub& hub, Pick& p) {
    hub.AssertHeld();
    return !LinkLive(p.hosted);
  }));
  copy_plain(8, "the hosted link expired");

  // kst_3's text let go, as the store does past its bound.
  ASSERT_TRUE(until(3, [](Hub& hub, Pick& p) {
    hub.AssertHeld();
    p.readable = false;
    p.text_let_go = true;
    ++p.revision;
    return true;
  }));
  // kst_9, narrated, and delivered to the clipboard with kst_1.
  ask(*c, R"({"id":1,"op":"pick","narrate":true,"data":{"tag":"n"}})");
  h.t().TaskToEnd([&](Hub& hub) {
    hub.AssertHeld();
    PickRef narrated = hub.picks.store.back();
    ASSERT_EQ(narrated->id, "kst_9");
    narrated->narrate = false;
    narrated->session = "clipboard";
    narrated->narration = "nr1";
    ++narrated->revision;
    const std::string text = "see [element #9] next to [element #1]";
    copies.push_back({{narrated, hub.picks.store[0]}, text});
    hub.rt.Wait(CopyTo(hub, copies.back().picks,
                       [text](Hub& hh, const std::vector<PickRef>& picks) {
                         hh.AssertHeld();
                         return NarrationText(hh, text, picks);
                       }));
  });
  check("a narration, and a text let go");

  // kst_1 dropped: its file goes, and no text names it any more.
  h.t().Task([](Hub& hub) {
    hub.AssertHeld();
    DropPicks(hub, {hub.picks.store[0]});
  });
  copy_plain(10, "a pick dropped");
  EXPECT_FALSE(fs::exists(h.Md(1)));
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
    // Their files went with them: their chips stand alone.
    EXPECT_EQ(js::Get(reply, "result", "copiedText"),
              js::Value("[element #1]\n[element #2]\n[element #3]\n" +
                        h.Link(kMaxPicks + 4)));
    EXPECT_FALSE(fs::exists(h.Md(1)));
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
      // The copy gives the lock up to read the clipboard.
      h.t().TaskToEnd([&](Hub& hub) {
        hub.AssertHeld();
        hub.rt.Wait(
            CopyTo(hub, {},
                   [text = std::string(s.bytes, s.fill)](
                       Hub&, const std::vector<PickRef>&) { return text; }));
        std::string have;
        for (const ClipCopy& copy : hub.clip.stack->copies) {
          have += copy.text(hub, copy.picks)[0];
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
  // starts again. Meanwhile the hub answers another client: the clipboard
  // is read with the hub lock given up.
  tools.Touch("hang");
  auto other = h.Connect();
  const auto start = steady_clock::now();
  c->Send(pick);
  ASSERT_TRUE(testkit::WaitUntil([&] { return tools.Exists("hang-seen"); }))
      << "the copy never read the clipboard";
  EXPECT_EQ(
      js::Get(PicksHub::Ask(*other, R"({"id":7,"op":"sessions"})"), "replyTo"),
      js::Value(7));
  const auto answered = steady_clock::now() - start;
  js::Value second;
  do {
    second = c->ReadValue();
  } while (js::Get(second, "type").IsString());
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, seconds(8));
  // Held up by the read, the other client would be answered only as the
  // copy is, 2 s on.
  EXPECT_LT(answered + milliseconds(500), took)
      << "the other client was answered only once the clipboard was read";
  EXPECT_EQ(js::Get(second, "result", "copiedText"), js::Value(h.Link(2)));
  EXPECT_EQ(js::Get(second, "result", "label"), js::Value("Clipboard"));
}

}  // namespace
}  // namespace kst::hub
