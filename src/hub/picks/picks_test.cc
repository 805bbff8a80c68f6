/*
 * Sends pick requests as JSON text to a test hub and checks what they leave behind: replies,
 * public objects, hub state, files in the shots folder and log lines. The tests that need a hub
 * build their own, and it numbers the picks it accepts kst_1, kst_2 and so on, so the ids in the
 * expected texts depend on the order of the requests. Hub state is looked at inside tasks, which
 * first assert that the hub's lock is held.
 */
#include "hub/picks/picks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/base64.h"
#include "base/file.h"
#include "base/limits.h"
#include "format/kst_cmd.h"
#include "hub/picks/pick_files.h"
#include "hub/picks/test_picks.h"
#include "js/json.h"

namespace kst::hub {
namespace {

namespace fs = std::filesystem;

// The public object of pick `id` as JSON, without its creation time.
std::string PublicJSON(PicksHub& h, const std::string& id) {
  // Stays empty when no pick has the id, so a failed comparison in the caller shows an empty text.
  std::string json;
  h.t().Task([&] {
    h.hub().AssertHeld();
    PickRef p = FindPick(h.hub(), id);
    if (!p) return;
    js::Object o = PickObj(*p);
    o.Delete("createdAt");
    json = js::Stringify(o);
  });
  return json;
}

// Compares the whole JSON text, so the order of the keys counts too. In the first row url and
// title are also copied to the top level, while content leaves data and turns readable to true.
TEST(PickStoreTest, MakesThePublicObject) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  struct Case {
    std::string request;
    std::string want;     // the public object without createdAt
    std::string log_end;  // the end of the pick's log line
  };
  // Row n must become pick kst_n, as the expected texts carry the ids; a row put in between
  // renumbers those after it. The log names the selector, or undefined when data has none.
  const Case cases[] = {
      {R"({"op":"pick","session":"s_1","tabId":7,"data":{"tag":"button","url":"http://localhost:3000/a","title":"T","content":"all of it"},"react":{"components":["Save"]}})",
       R"({"id":"kst_1","session":"s_1","tabId":7,"url":"http://localhost:3000/a","title":"T","data":{"tag":"button","url":"http://localhost:3000/a","title":"T"},"react":{"components":["Save"]},"shot":null,"readable":true})",
       "pick kst_1 -> s_1 undefined"},
      // Content that is not a text is dropped; the pick is not readable.
      {R"({"op":"pick","session":"s_1","data":{"selector":"#b","content":42}})",
       R"({"id":"kst_2","session":"s_1","data":{"selector":"#b"},"react":null,"shot":null,"readable":false})",
       "pick kst_2 -> s_1 #b"},
      // Sessions that are not truthy route the pick nowhere.
      {R"({"op":"pick","data":{"selector":".x"}})",
       R"({"id":"kst_3","session":null,"data":{"selector":".x"},"react":null,"shot":null,"readable":false})",
       "pick kst_3 -> (unrouted) .x"},
      {R"({"op":"pick","session":null,"react":0})",
       R"({"id":"kst_4","session":null,"data":{},"react":null,"shot":null,"readable":false})",
       "pick kst_4 -> (unrouted) undefined"},
      {R"({"op":"pick","session":0,"data":"text","png":""})",
       R"({"id":"kst_5","session":null,"data":{},"react":null,"shot":null,"readable":false})",
       "pick kst_5 -> (unrouted) undefined"},
      {R"({"op":"pick","session":false,"png":42})",
       R"({"id":"kst_6","session":null,"data":{},"react":null,"shot":null,"readable":false})",
       "pick kst_6 -> (unrouted) undefined"},
      // A session given as a number is kept as its text.
      {R"({"op":"pick","session":5})",
       R"({"id":"kst_7","session":"5","data":{},"react":null,"shot":null,"readable":false})",
       "pick kst_7 -> 5 undefined"},
  };
  for (const Case& k : cases) {
    js::Value reply = PicksHub::Ask(*c, k.request);
    const std::string id = js::Str(js::Get(reply, "result", "id"));
    EXPECT_EQ(PublicJSON(h, id), k.want) << k.request;
    EXPECT_EQ(h.t().log().Lines(k.log_end).size(), 1u) << k.log_end << "\n"
                                                       << h.t().log().Text();
  }
}

// Whether a pick is narrated follows the truth of narrate as in JavaScript: the text "0" counts,
// the number 0 does not. The requests become store[0] to store[2] in the order sent.
TEST(PickStoreTest, NarratedPicksCarryTheirMoment) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  // "0" is a non-empty text: narrated. Without a moment, the creation time.
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","narrate":"0"})");
  PicksHub::Ask(*c, R"({"op":"pick","narrate":true,"at":1234.5})");
  PicksHub::Ask(*c, R"({"op":"pick","narrate":0,"at":99})");
  h.t().Task([&] {
    h.hub().AssertHeld();
    const auto& store = h.hub().picks.store;
    ASSERT_EQ(store.size(), 3u);
    EXPECT_TRUE(store[0]->narrate);
    EXPECT_EQ(store[0]->at, store[0]->created_at);
    EXPECT_EQ(js::Stringify(PickObj(*store[1]).Get("at")), "1234.5");
    // Not narrated: no narrate or at keys at all.
    EXPECT_FALSE(PickObj(*store[2]).Has("narrate"));
    // Delivered since: narrate false, the moment kept.
    store[1]->narrate = false;
    js::Object o = PickObj(*store[1]);
    // The key stays although the flag is now false, which still tells this pick from store[2], a
    // pick that was not narrated and has no such key.
    EXPECT_EQ(js::Stringify(o.Get("narrate")), "false");
    EXPECT_EQ(js::Stringify(o.Get("at")), "1234.5");
  });
}

// A pick is accepted whatever becomes of its png: one that cannot be used gives a null shot and a
// single log line with the reason.
TEST(PickStoreTest, ScreenshotIsTheOneThisPickWrote) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  const std::string png = *DecodeBase64(kPngBase64);
  // Pictures of an earlier hub run under the names this run will use.
  for (const char* id : {"kst_1", "kst_2", "kst_3"}) {
    // The mode 0644 differs from the 0600 checked below, so a new picture that took over the old
    // file's permissions would fail. For kst_2 and kst_3 the old file shows that a file under the
    // right name does not give a pick a shot.
    ASSERT_TRUE(WriteFileAtomic(h.Shot(id), "earlier run", 0644));
  }
  struct Case {
    std::string png_json;
    bool has_shot;
    std::string logged;  // why, in a "screenshot not saved" line
  };
  const std::string not_base64 = "the png is not base64";
  // Lengths are chosen so that the intended rule is the one broken: iVBORw0KGgo has 11 characters,
  // while iVBO=w0K has 8 and fails for its padding alone. The \n in the row after it is a JSON
  // escape for one line break, which makes 8 characters again.
  const Case cases[] = {
      {"\"" + std::string(kPngBase64) + "\"", true, ""},
      {R"("not base64!")", false, not_base64},
      {R"("iVBORw0KGgo")", false, not_base64},  // length not a multiple of 4
      {R"("iVBO=w0K")", false, not_base64},     // padding inside
      {R"("iVBO\nw0K")", false, not_base64},    // white space
      // What a browser's capture gives: said apart, and without its data.
      {"\"data:image/png;base64," + std::string(kPngBase64) + "\"", false,
       "the png is a data: URL, not bare base64 (send what follows its "
       "comma)"},
  };
  int n = 0;
  for (const Case& k : cases) {
    ++n;
    const std::string id = "kst_" + std::to_string(n);
    js::Value reply = PicksHub::Ask(
        *c, R"({"op":"pick","session":"s_1","png":)" + k.png_json + "}");
    // A pick whose png is refused still takes its number, so n and the hub's count stay in step.
    ASSERT_EQ(js::Get(reply, "result", "id"), js::Value(id));
    const std::string pub = PublicJSON(h, id);
    if (k.has_shot) {
      EXPECT_NE(pub.find(R"("shot":")" + h.Shot(id) + "\""), std::string::npos)
          << pub;
      EXPECT_EQ(*ReadFile(h.Shot(id)), png);
      struct stat st;
      ASSERT_EQ(stat(h.Shot(id).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_NE(pub.find(R"("shot":null)"), std::string::npos) << pub;
    }
    const std::vector<std::string> logged =
        h.t().log().Lines("pick " + id + " screenshot not saved");
    if (k.logged.empty()) {
      EXPECT_TRUE(logged.empty()) << h.t().log().Text();
    } else {
      ASSERT_EQ(logged.size(), 1u) << h.t().log().Text();
      EXPECT_TRUE(logged[0].ends_with(" screenshot not saved: " + k.logged))
          << logged[0];
    }
  }
  // Nothing but the picture written here is left in the shots folder.
  for (const auto& entry : fs::directory_iterator(h.home() + "/shots")) {
    // The earlier run's kst_2.png and kst_3.png may remain. A picture for one of the picks kst_4
    // to kst_6, or a temporary file from an unfinished write, would fail here.
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "kst_1.png" || name == "kst_2.png" ||
                name == "kst_3.png")
        << name;
  }

  // A shots folder that cannot be written to: no screenshot, and the
  // reason in the log.
  fs::remove_all(h.home() + "/shots");
  // With a plain file in the folder's place, opening a path below it fails with ENOTDIR. Unlike a
  // folder without write permission, this also stops a test run as root.
  ASSERT_TRUE(WriteFileAtomic(h.home() + "/shots", "not a folder", 0600));
  js::Value reply =
      PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","png":")" +
                            std::string(kPngBase64) + "\"}");
  EXPECT_NE(PublicJSON(h, "kst_7").find(R"("shot":null)"), std::string::npos);
  // The line names the file and the error.
  EXPECT_EQ(h.t()
                .log()
                .Lines("pick kst_7 screenshot not saved: write " +
                       h.Shot("kst_7") + ": Not a directory")
                .size(),
            1u)
      << h.t().log().Text();
}

TEST(PickStoreTest, TheOldestPickGoesWithItsFiles) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  const std::string png_request = R"({"op":"pick","session":"s_1","png":")" +
                                  std::string(kPngBase64) +
                                  R"(","data":{"content":"text"}})";
  PicksHub::Ask(*c, png_request);
  std::string snapshot_file;
  // The file name is read from the map while kst_1 is still stored, because the map entry goes
  // away together with the pick.
  h.t().TaskToEnd([&](Hub& hub) {
    hub.AssertHeld();
    PickRef first = FindPick(hub, "kst_1");
    ASSERT_TRUE(hub.rt.Wait(SaveSnapshot(
        hub, first,
        js::NewObject("html", "<p>x</p>", "meta", js::NewObject()))));
    snapshot_file = hub.picks.snaps.at("kst_1").file;
  });
  EXPECT_EQ(*ReadFile(snapshot_file), "<p>x</p>");
  // Together with kst_1 this makes exactly kMaxPicks picks, 200 going by the ids below. The limit
  // is reached but not passed, so kst_1 must still have its file.
  for (int i = 2; i <= kMaxPicks; ++i) PicksHub::Ask(*c, png_request);
  EXPECT_TRUE(fs::exists(h.Shot("kst_1")));

  PicksHub::Ask(*c, png_request);  // kst_201
  // Polled, since the reply to the request does not promise that the files are gone already.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return !fs::exists(h.Shot("kst_1")) && !fs::exists(snapshot_file);
  }));
  EXPECT_TRUE(fs::exists(h.Shot("kst_2")));
  EXPECT_TRUE(fs::exists(h.Shot("kst_201")));
  h.t().Task([&](Hub& hub) {
    hub.AssertHeld();
    ASSERT_EQ(hub.picks.store.size(), static_cast<size_t>(kMaxPicks));
    EXPECT_EQ(hub.picks.store.front()->id, "kst_2");
    EXPECT_FALSE(hub.picks.content.contains("kst_1"));
    EXPECT_FALSE(hub.picks.snaps.contains("kst_1"));
    EXPECT_FALSE(hub.picks.conns.contains("kst_1"));
    EXPECT_TRUE(hub.picks.conns.contains("kst_2"));
  });
  EXPECT_EQ(
      js::Stringify(
          PicksHub::Ask(*c, R"({"id":1,"op":"read","pick":"kst_1"})")),
      R"j({"replyTo":1,"error":"no pick kst_1 (the hub keeps the last 200)"})j");
}

TEST(PickStoreTest, DroppedPicksLeaveWithTheirFiles) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  auto desktop = h.Connect();
  // Has to be taken before another connection is made, or LastConn would give that one instead.
  ConnRef desktop_conn = h.LastConn();
  h.t().Task([&] {
    h.t().hub().AssertHeld();
    desktop_conn->role = "desktop";
  });
  const std::string request = R"({"op":"pick","session":"s_1","png":")" +
                              std::string(kPngBase64) + "\"}";
  for (int i = 0; i < 3; ++i) PicksHub::Ask(*c, request);
  // One line stands for all three picks: the next line read below is already the one for the drop.
  EXPECT_EQ(desktop->ReadLine(), R"({"type":"picks","added":true})");
  h.t().Task([&] {
    h.hub().AssertHeld();
    DropPicks(h.hub(), {});
    // A copy, because DropPicks changes the store from which its arguments are chosen here.
    std::vector<PickRef> store = h.hub().picks.store;
    DropPicks(h.hub(), {store[0], store[2]});
    ASSERT_EQ(h.hub().picks.store.size(), 1u);
    EXPECT_EQ(h.hub().picks.store[0]->id, "kst_2");
  });
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return !fs::exists(h.Shot("kst_1")) && !fs::exists(h.Shot("kst_3"));
  }));
  EXPECT_TRUE(fs::exists(h.Shot("kst_2")));
  // Only the drop that took something away is told.
  EXPECT_EQ(desktop->ReadLine(), R"({"type":"picks","added":false})");
  EXPECT_EQ(desktop->ReadLine(std::chrono::milliseconds(300)), std::nullopt);
}

// Covers two limits. What a pick holds besides its text is limited for that pick, which is refused
// when over it; the texts share one budget, and an older text makes room unless the new one is too
// large by itself.
TEST(PickStoreTest, WhatPicksKeepInMemoryIsBoundedWhoeverSendsThem) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  const std::string png =
      std::string(R"(,"png":")") + std::string(kPngBase64) + "\"";
  const std::string big =
      js::Stringify(js::Value(std::string(kPickBytes, 'x')));
  std::string zeros = "[0";
  // With the 1 MiB the error names, this gives 32768 zeros, only about 64 KiB as JSON text. The
  // pick is therefore refused only if a number is counted by the memory it takes once parsed, not
  // by its length in the request.
  for (size_t i = 1; i < kPickBytes / 32; ++i) zeros += ",0";
  zeros += "]";

  // More than a pick may keep besides its text: refused, with no number
  // taken and no file written. A list of small numbers is counted as held.
  const std::string too_large =
      "this pick is too large to keep: the hub keeps at most 1 MiB of a pick "
      "besides its visible text";
  for (const std::string& request :
       {R"({"op":"pick","session":"s_1","data":{"html":)" + big + "}" + png +
            "}",
        R"({"op":"pick","session":"s_1","react":{"stack":)" + big + "}" + png +
            "}",
        R"({"op":"pick","session":"s_1","data":{"box":)" + zeros + "}" + png +
            "}"}) {
    EXPECT_EQ(js::Get(PicksHub::Ask(*c, request), "error"),
              js::Value(too_large))
        << request.substr(0, 60);
  }
  EXPECT_FALSE(fs::exists(h.Shot("kst_1")));

  // Texts: past their budget the largest text of an older pick goes; its
  // pick stays, with its data and screenshot, and says why it has none.
  const size_t part = kPickTextBytes * 3 / 8;
  const std::pair<std::string, size_t> texts[] = {
      {"kst_1", part}, {"kst_2", part + 1}, {"kst_3", 10}, {"kst_4", part}};
  for (const auto& [id, size] : texts) {
    const js::Value reply = PicksHub::Ask(
        *c, R"({"op":"pick","session":"s_1","data":{"tag":"p","content":")" +
                std::string(size, 't') + "\"}" + png + "}");
    ASSERT_EQ(js::Get(reply, "result", "id"), js::Value(id));
  }
  EXPECT_EQ(h.t().log().Lines("text let go").size(), 1u);
  EXPECT_EQ(h.t()
                .log()
                .Lines("pick kst_2 text let go: the picks' texts "
                       "passed 64 MiB")
                .size(),
            1u)
      << h.t().log().Text();
  EXPECT_EQ(
      js::Get(PicksHub::Ask(*c, R"({"id":1,"op":"read","pick":"kst_2"})"),
              "error"),
      js::Value("kst_2's text was let go to keep the hub's memory bounded: "
                "pick it again, or use " +
                format::KstCmd() + " snapshot kst_2 --text"));
  EXPECT_NE(
      PublicJSON(h, "kst_2")
          .find(R"("shot":")" + h.Shot("kst_2") + R"(","readable":false)"),
      std::string::npos);
  for (const char* kept : {"kst_1", "kst_3", "kst_4"}) {
    const js::Value read = PicksHub::Ask(
        *c, std::string(R"({"id":1,"op":"read","pick":")") + kept + "\"}");
    EXPECT_TRUE(js::Get(read, "result", "content").IsString()) << kept;
  }

  h.t().TaskToEnd([&](Hub& hub) {
    hub.AssertHeld();
    // What remains without kst_2: two texts of 24 MiB and the 10 bytes of kst_3.
    EXPECT_EQ(hub.picks.content_bytes, 2 * part + 10);
    // A text that alone passes the budget: refused before it is numbered.
    js::Object msg = js::NewObject(
        "data", js::NewObject("content", std::string(kPickTextBytes + 1, 't')));
    Result<PickRef> refused = hub.rt.Wait(StorePick(hub, msg, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "this pick's visible text is too large to keep: the hub keeps at "
              "most 64 MiB of all picks' texts");
    EXPECT_EQ(hub.picks.seq, 4);
    // A snapshot's metadata counts with its pick's data.
    PickRef pick = FindPick(hub, "kst_3");
    // The value under big is as long as the whole limit, so the save fails however little data
    // kst_3 has.
    Status saved = hub.rt.Wait(SaveSnapshot(
        hub, pick,
        js::NewObject("html", "<p>x</p>", "meta",
                      js::NewObject("big", std::string(kPickBytes, 'm')))));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(),
              "its metadata is too large to keep: the hub keeps at most 1 MiB "
              "of a pick besides its visible text");
    EXPECT_FALSE(hub.picks.snaps.contains("kst_3"));
    EXPECT_TRUE(pick->snapshot.IsUndefined());
  });
}

// The host keeps its port but loses the user name and password. A text with no host after a //
// gives an empty result, and so does a value that is not a text, such as 42.
TEST(PickStoreTest, HostOfUrls) {
  const std::pair<js::Value, std::string> cases[] = {
      {"http://localhost:3000/a", "localhost:3000"},
      {"https://user:pw@example.com/x?y#z", "example.com"},
      {"https://example.com", "example.com"},
      {"file:///Users/me/a.html", ""},
      {"about:blank", ""},
      {"example.com/a", ""},
      {"", ""},
      {js::Value(42), ""},
      {js::Value(), ""},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(HostOf(url), want) << js::Stringify(url);
  }
}

}  // namespace
}  // namespace kst::hub
