#include "hub/account/saves.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/limits.h"
#include "hub/clock.h"
#include "hub/test_conns.h"
#include "js/json.h"

namespace kst::hub {
namespace {

namespace fs = std::filesystem;

class SavesTest : public ::testing::Test {
 protected:
  js::Value List(const std::string& json) { return *js::Parse(json); }
  void WriteFile(const js::Array& saves) {
    t_.dir().Write("saves.json", js::Stringify(js::Value(saves)));
  }
  // The ids of the current list, in order.
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    t_.Task([&] {
      t_.hub().AssertHeld();
      for (const js::Value& r : CurrentSaves(t_.hub())) {
        ids.push_back(js::Str(js::Get(r, "id")));
      }
    });
    return ids;
  }
  js::Value Request(testkit::LineClient& c, const std::string& request) {
    return js::Get(Ask(c, request), "result");
  }
  // Nothing came to `c` before the reply to a new request.
  void ExpectNothing(testkit::LineClient& c, const std::string& who) {
    c.Send(R"({"id":"probe","op":"sessions"})");
    EXPECT_EQ(js::Get(c.ReadValue(), "replyTo"), js::Value("probe")) << who;
  }
  bool FileWritten() { return std::filesystem::exists(SavesPath(t_.hub())); }

  TestHub t_;
  const double now_ = Now();
};

TEST_F(SavesTest, LoadingTidiesTheFile) {
  js::Array saves;
  for (int i = 0; i < 201; ++i)
    saves.emplace_back(js::NewObject("id", "s" + std::to_string(i)));
  WriteFile(saves);
  std::vector<std::string> ids = Ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.back(), "s199");
  EXPECT_EQ(t_.log()
                .Lines("saves: 1 left out: the list keeps at most 200 records "
                       "and 32 MiB")
                .size(),
            1u)
      << t_.log().Text();

  // Past the list's bytes, a record with no room left is left out and the
  // smaller ones after it still fit.
  TestHub heavy;
  const std::string third(kSavesBytes / 3, 't');
  heavy.dir().Write("saves.json",
                    js::Stringify(js::Value(js::Array{
                        js::NewObject("id", "a", "thumb", third),
                        js::NewObject("id", "b", "thumb", third),
                        js::NewObject("id", "c", "thumb", third),
                        js::NewObject("id", "d", "thumb", "small"),
                    })));
  heavy.Task([&] {
    heavy.hub().AssertHeld();
    std::vector<std::string> kept;
    for (const js::Value& r : CurrentSaves(heavy.hub())) {
      kept.push_back(js::Str(js::Get(r, "id")));
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"a", "b", "d"}));
  });
  EXPECT_EQ(heavy.log().Lines("saves: 1 left out").size(), 1u);

  const double old = now_ - 11 * 60'000;
  TestHub fresh;
  fresh.dir().Write(
      "saves.json",
      js::Stringify(js::Value(js::Array{
          js::NewObject("id", "young", "status", "active", "createdAt", now_,
                        "x", 1),
          js::NewObject("id", "done", "status", "done", "createdAt", old),
          js::Value(7),
          js::NewObject("id", ""),
          js::NewObject("id", 3),
          js::NewObject("id", "gone", "expiresAt", now_ - 1),
          js::NewObject("id", "never", "expiresAt", js::null),
          js::NewObject("id", "text", "expiresAt", "soon"),
      })));
  std::string loaded;
  fresh.Task([&] {
    fresh.hub().AssertHeld();
    loaded = js::Stringify(js::Value(CurrentSaves(fresh.hub())));
  });
  EXPECT_EQ(loaded,
            js::Stringify(js::Value(js::Array{
                js::NewObject("id", "young", "status", "error", "createdAt",
                              now_, "x", 1, "error", "interrupted"),
                js::NewObject("id", "done", "status", "done", "createdAt", old),
                js::NewObject("id", "never", "expiresAt", js::null),
                js::NewObject("id", "text", "expiresAt", "soon"),
            })));

  // In memory, an upload counts as cut off once it is 10 minutes old.
  const js::Array tidied = TidySaves(
      js::Arr(List(R"([{"id":"a","status":"active","createdAt":)" +
                   std::to_string(now_ - 11 * 60'000) +
                   R"(},{"id":"b","status":"active","createdAt":)" +
                   std::to_string(now_ - 60'000) +
                   R"(},{"id":"c","status":"active"},)"
                   R"({"id":"d","status":"active","createdAt":null}])")),
      now_);
  std::vector<std::string> statuses;
  for (const js::Value& r : tidied)
    statuses.push_back(js::Str(js::Get(r, "status")));
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"error", "active", "active", "error"}));

  // Not a list at all: empty. (Read by a hub that has no list yet: one
  // that has reads the file no more.)
  TestHub other;
  other.dir().Write("saves.json", R"({"id":"x"})");
  other.Task([&] {
    other.hub().AssertHeld();
    EXPECT_TRUE(CurrentSaves(other.hub()).empty());
  });
}

TEST(ExpiryMsTest, NumbersAndTimeStamps) {
  struct Case {
    js::Value in;
    js::Value want;
  };
  const Case cases[] = {
      {1767225600000.0, 1767225600000.0},
      {0, js::null},
      {js::null, js::null},
      {true, js::null},
      {"never", js::null},
      {"2026-01-01T00:00:00Z", 1767225600000.0},
      {"2026-01-01T00:00:00.9999Z", 1767225600999.0},
      {"2026-01-01T00:00:00.5Z", 1767225600500.0},
      {"2026-01-01T02:00:00+02:00", 1767225600000.0},
      {"2025-12-31T23:30:00-00:30", 1767225600000.0},
      {"2026-02-30T00:00:00Z", js::null},
      {"2026-01-01 00:00:00Z", js::null},
      {"2026-01-01T00:00:00", js::null},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(js::Stringify(ExpiryMs(c.in)), js::Stringify(c.want))
        << js::Stringify(c.in);
  }
}

TEST_F(SavesTest, PutMergesAndTellsTheOthers) {
  TestConn a = ConnectAs(t_, "browser");
  TestConn b = ConnectAs(t_, "browser");
  TestConn uplink = ConnectAs(t_, "browser", 0, /*uplink=*/true);
  TestConn desktop = ConnectAs(t_, "desktop");

  EXPECT_EQ(
      js::Get(Ask(*a.client, R"({"id":1,"op":"saves_put","save":{"id":""}})"),
              "error"),
      js::Value("a save needs an id"));
  EXPECT_EQ(
      Request(
          *a.client,
          R"({"id":2,"op":"saves_put","save":{"id":"s1","status":"active","thumb":"t"}})"),
      js::Value(true));
  EXPECT_EQ(
      Request(*a.client, R"({"id":3,"op":"saves_put","save":{"id":"s2"}})"),
      js::Value(true));
  // Known id: merged in place, keys not sent stay, new keys go last.
  EXPECT_EQ(
      Request(
          *a.client,
          R"({"id":4,"op":"saves_put","save":{"viewUrl":"v","status":"done","id":"s1"}})"),
      js::Value(true));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"s2", "s1"}));

  // The others hear of each record, whole; the one who changed them does
  // not. (Changes within one notice come as one push per record.)
  const std::string s1 =
      R"({"type":"save","save":{"id":"s1","status":"done","thumb":"t","viewUrl":"v"}})";
  const std::string s2 = R"({"type":"save","save":{"id":"s2"}})";
  for (TestConn* other : {&b, &desktop}) {
    bool got_s1 = false, got_s2 = false;
    while (!(got_s1 && got_s2)) {
      const std::optional<std::string> line = other->client->ReadLine();
      ASSERT_TRUE(line.has_value());
      ASSERT_TRUE(line->starts_with(R"({"type":"save",)")) << *line;
      got_s1 = got_s1 || *line == s1;
      got_s2 = got_s2 || *line == s2;
    }
  }
  ExpectNothing(*a.client, "the asker");
  ExpectNothing(*uplink.client, "the uplink");

  // The file follows about a second later.
  EXPECT_TRUE(testkit::WaitUntil([&] { return FileWritten(); }));
  EXPECT_EQ(
      js::Stringify(*js::Parse(ReadFile(SavesPath(t_.hub())).value_or(""))),
      R"([{"id":"s2"},{"id":"s1","status":"done","thumb":"t","viewUrl":"v"}])");

  // Two connections change one record within the same notice: both hear.
  t_.Task([&] {
    t_.hub().AssertHeld();
    UpsertSave(t_.hub(), js::NewObject("id", "s2", "n", 1), a.conn);
    UpsertSave(t_.hub(), js::NewObject("id", "s2", "n", 2), b.conn);
  });
  const std::string both = R"({"type":"save","save":{"id":"s2","n":2}})";
  EXPECT_EQ(a.client->ReadLine(), both);
  EXPECT_EQ(b.client->ReadLine(), both);
}

TEST_F(SavesTest, RemoveImportAndWholeListPushes) {
  TestConn browser = ConnectAs(t_, "browser");
  TestConn desktop = ConnectAs(t_, "desktop");
  auto c = t_.Connect();

  // Nothing to remove: nothing written, nothing pushed.
  EXPECT_EQ(
      js::Stringify(Request(*c, R"({"id":1,"op":"saves_remove","ids":["x"]})")),
      R"({"removed":0})");
  EXPECT_EQ(
      js::Stringify(Request(*c, R"({"id":2,"op":"saves_remove","ids":"x"})")),
      R"({"removed":0})");
  ExpectNothing(*browser.client, "browser");
  EXPECT_FALSE(FileWritten());

  // Import: the newest first, a known id (or a repeated one) left alone.
  js::Array incoming;
  for (int i = 0; i < 14; ++i) {
    incoming.emplace_back(js::NewObject("id", "i" + std::to_string(i),
                                        "createdAt", 1000 + i, "thumb", "t"));
  }
  incoming.emplace_back(js::NewObject("id", "i3", "createdAt", 9999));
  incoming.emplace_back(js::NewObject("id", 5));
  const js::Value imported =
      Request(*c, js::Stringify(js::NewObject("id", 3, "op", "saves_import",
                                              "saves", incoming)));
  EXPECT_EQ(js::Stringify(imported), R"({"count":14,"added":14})");
  EXPECT_EQ(Ids().front(), "i13");
  EXPECT_EQ(
      js::Stringify(Request(
          *c,
          R"({"id":4,"op":"saves_import","saves":[{"id":"i0","createdAt":99999}]})")),
      R"({"count":14,"added":0})");

  // A whole-list push: thumbnails for a browser's first 12 only.
  const js::Value to_browser = browser.client->ReadUntil("type", "saves");
  const js::Value to_desktop = desktop.client->ReadUntil("type", "saves");
  const js::Array& seen = js::Arr(js::Get(to_browser, "saves"));
  ASSERT_EQ(seen.size(), 14u);
  EXPECT_TRUE(js::Obj(seen[11]).Has("thumb"));
  EXPECT_FALSE(js::Obj(seen[12]).Has("thumb"));
  EXPECT_TRUE(js::Obj(js::Arr(js::Get(to_desktop, "saves"))[13]).Has("thumb"));
  EXPECT_EQ(
      js::Stringify(Request(*browser.client, R"({"id":5,"op":"saves_list"})")),
      js::Stringify(js::NewObject("saves", js::Get(to_browser, "saves"))));

  EXPECT_EQ(js::Stringify(Request(
                *c, R"({"id":6,"op":"saves_remove","ids":["i13","i12",7]})")),
            R"({"removed":2})");
  EXPECT_EQ(
      js::Arr(js::Get(browser.client->ReadUntil("type", "saves"), "saves"))
          .size(),
      12u);

  // 200 newer ones: an import of older ones is tidied away again.
  js::Array newer;
  for (int i = 0; i < 200; ++i) {
    newer.emplace_back(
        js::NewObject("id", "n" + std::to_string(i), "createdAt", 50'000 + i));
  }
  Request(*c, js::Stringify(js::NewObject("id", 7, "op", "saves_import",
                                          "saves", newer)));
  EXPECT_EQ(
      js::Stringify(Request(
          *c,
          R"({"id":8,"op":"saves_import","saves":[{"id":"old","createdAt":1}]})")),
      R"({"count":200,"added":1})");
}

TEST_F(SavesTest, AnAcknowledgedShareIsKeptUntilAWriteHoldsIt) {
  auto c = t_.Connect();
  const std::string file = SavesPath(t_.hub());
  // A folder where the file goes: every write of it fails.
  auto block = [&] {
    fs::remove_all(file);
    fs::create_directories(file + "/in-the-way");
  };
  auto written = [&](const std::string& want) {
    return testkit::WaitUntil([&] {
      Result<std::string> text = ReadFile(file);
      return text && js::Stringify(*js::Parse(*text)) == want;
    });
  };
  auto failures = [&] { return t_.log().Lines("saves not written").size(); };
  block();
  EXPECT_EQ(Request(*c, R"({"id":1,"op":"saves_put","save":{"id":"a"}})"),
            js::Value(true));
  ASSERT_TRUE(testkit::WaitUntil([&] { return failures() == 1; }));
  // Still pending: the next change tries again, and a failure said once is
  // not said again while they go on.
  EXPECT_EQ(Request(*c, R"({"id":2,"op":"saves_put","save":{"id":"b"}})"),
            js::Value(true));
  t_.Task([&] {
    t_.hub().AssertHeld();
    EXPECT_FALSE(FlushSavesFile(t_.hub()));
    EXPECT_TRUE(t_.hub().saves.write_pending);
  });
  EXPECT_EQ(failures(), 1u);

  // The disk has room again: the retry writes without a change.
  fs::remove_all(file);
  ASSERT_TRUE(written(R"([{"id":"b"},{"id":"a"}])"));
  // Said once the file is in place, so a moment after it may be read.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return t_.log().Lines("saves written again").size() == 1; }));
  EXPECT_EQ(t_.log().Lines("saves written again").size(), 1u);

  // A new run of failures, ended just before the hub stops: the way out
  // writes what is pending.
  block();
  EXPECT_EQ(Request(*c, R"({"id":3,"op":"saves_put","save":{"id":"c"}})"),
            js::Value(true));
  ASSERT_TRUE(testkit::WaitUntil([&] { return failures() == 2; }));
  fs::remove_all(file);
  c->Send(R"({"id":4,"op":"shutdown"})");
  ASSERT_TRUE(testkit::WaitUntil([&] { return !t_.exit_codes().empty(); }));
  EXPECT_TRUE(written(R"([{"id":"c"},{"id":"b"},{"id":"a"}])"));
  t_.Close();

  // And the next hub has them.
  fs::remove(t_.dir().Sub("hub.sock"));
  HubOptions options;
  options.home = t_.dir().path();
  TestHub next({}, options);
  next.Task([&] {
    next.hub().AssertHeld();
    EXPECT_EQ(js::Stringify(js::Value(CurrentSaves(next.hub()))),
              R"([{"id":"c"},{"id":"b"},{"id":"a"}])");
  });
}

}  // namespace
}  // namespace kst::hub
