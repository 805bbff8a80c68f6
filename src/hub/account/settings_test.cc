/*
 * Tests the settings through a running hub: requests go in over client connections, and the
 * replies, the pushes to other connections and the file on disk are compared as exact text. The
 * fixture opens the connections in a fixed order and then sets their roles directly in the hub's
 * state, so a test can address a screen by its index. That a connection was told nothing is shown
 * by sending it a request and finding the reply as its next line. The last test covers the JSON
 * file helpers alone, without a hub.
 */
#include "hub/account/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hub/json_file.h"
#include "hub/test_hub.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::hub {
namespace {

using testkit::LineClient;

// A test hub (its home is its temporary folder), with connections of the
// given roles ("client", "browser", "uplink", "desktop"), in that order.
class SettingsTest : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<LineClient>> Connect(
      const std::vector<std::string>& roles) {
    std::vector<std::unique_ptr<LineClient>> clients;
    for (size_t i = 0; i < roles.size(); ++i) {
      clients.push_back(t_.Connect());
      // A reply proves the hub has taken this connection in before the next one is opened. Without
      // that wait, `conns[i]` below might not be the connection of `clients[i]`.
      clients.back()->Send(R"({"op":"sessions"})");
      EXPECT_TRUE(clients.back()->ReadLine().has_value());
    }
    t_.Task([&] {
      t_.hub().AssertHeld();
      for (size_t i = 0; i < roles.size(); ++i) {
        Conn& c = *t_.hub().conns[i];
        // An uplink is a browser with a flag set, not a role of its own.
        c.role = roles[i] == "uplink" ? "browser" : roles[i];
        c.uplink = roles[i] == "uplink";
      }
    });
    return clients;
  }

  // Returns the next line, whatever it is: on a connection that also gets pushes, one already
  // queued would be taken for the reply.
  std::string Ask(LineClient& c, const std::string& line) {
    c.Send(line);
    auto reply = c.ReadLine();
    return reply ? *reply : "<none>";
  }

  // Made anew for each test, so no settings carry over from one to the next.
  TestHub t_;
};

TEST_F(SettingsTest, GetSetAndPushes) {
  auto c = Connect({"client", "browser", "uplink", "desktop"});
  t_.dir().Write("settings.json", R"({"theme":"dark","junk":1})");
  EXPECT_EQ(Ask(*c[0], R"({"id":1,"op":"settings_get"})"),
            R"({"replyTo":1,"result":{"theme":"dark"}})");

  struct Case {
    std::string request;
    std::string want_settings;  // the reply, the file and the push
  };
  // Run in order, each on the file the one before left. The first starts from
  // {"theme":"dark","junk":1}: `junk` is dropped by the read and `other` by the merge, which
  // leaves theme and local.
  const Case cases[] = {
      {R"({"id":2,"op":"settings_set","patch":{"local":true,"other":3}})",
       R"({"theme":"dark","local":true})"},
      // A known key takes any value, unchecked.
      {R"({"id":3,"op":"settings_set","patch":{"expiry":5,"everything":"s_1"}})",
       R"({"theme":"dark","local":true,"expiry":5,"everything":"s_1"})"},
      // null removes; a key set again goes last; absent keys stay.
      {R"({"id":4,"op":"settings_set","patch":{"theme":null}})",
       R"({"local":true,"expiry":5,"everything":"s_1"})"},
      {R"({"id":5,"op":"settings_set","patch":{"theme":"light","local":false}})",
       R"({"local":false,"expiry":5,"everything":"s_1","theme":"light"})"},
      // No patch (or one that is not an object) still rewrites and pushes.
      {R"({"id":6,"op":"settings_set"})",
       R"({"local":false,"expiry":5,"everything":"s_1","theme":"light"})"},
      {R"({"id":7,"op":"settings_set","patch":[1]})",
       R"({"local":false,"expiry":5,"everything":"s_1","theme":"light"})"},
  };
  for (const Case& k : cases) {
    const std::string id = js::Stringify(js::Get(*js::Parse(k.request), "id"));
    EXPECT_EQ(Ask(*c[0], k.request),
              R"({"replyTo":)" + id + R"(,"result":)" + k.want_settings + "}");
    // The reply is sent only after the write, so the file can be compared at once without waiting.
    EXPECT_EQ(testkit::ReadOrMissing(SettingsPath(t_.hub())), k.want_settings);
    const std::string push =
        R"({"type":"settings","settings":)" + k.want_settings + "}";
    EXPECT_EQ(c[1]->ReadLine(), push) << "browser";
    EXPECT_EQ(c[3]->ReadLine(), push) << "desktop";
  }
  // Neither the asking client nor the uplink browser hears of it.
  for (int i : {0, 2}) {
    // An unknown op changes nothing and is answered directly, so a push sent earlier would show up
    // here in place of the error.
    c[i]->Send(R"({"id":"last","op":"nothing_here"})");
    EXPECT_EQ(c[i]->ReadLine(),
              R"({"replyTo":"last","error":"unknown op nothing_here"})");
  }
}

TEST_F(SettingsTest, AWriteThatFailsIsTheAnswerAndNothingIsPushed) {
  auto c = Connect({"client", "browser", "desktop"});
  // A folder where the file should be: the new file cannot take its place.
  std::filesystem::create_directory(SettingsPath(t_.hub()));
  const js::Value reply = *js::Parse(
      Ask(*c[0], R"({"id":1,"op":"settings_set","patch":{"local":true}})"));
  // The text of the error is left open; what counts is that there is an error and no settings as a
  // result.
  EXPECT_TRUE(js::Get(reply, "error").IsString()) << js::Stringify(reply);
  EXPECT_FALSE(js::Get(reply, "result").IsObject()) << js::Stringify(reply);
  // The screens were told nothing: the next line each gets is its reply.
  for (int i : {1, 2}) {
    // The empty result also shows that the failed change is not left behind as a waiting write: a
    // read would otherwise still give `local`.
    c[i]->Send(R"({"id":"probe","op":"settings_get"})");
    EXPECT_EQ(c[i]->ReadLine(), R"({"replyTo":"probe","result":{}})") << i;
  }
  // Once the file can be written again, the change goes through.
  std::filesystem::remove(SettingsPath(t_.hub()));
  EXPECT_EQ(
      Ask(*c[0], R"({"id":2,"op":"settings_set","patch":{"local":true}})"),
      R"({"replyTo":2,"result":{"local":true}})");
  EXPECT_EQ(c[1]->ReadLine(),
            R"({"type":"settings","settings":{"local":true}})");
}

TEST_F(SettingsTest, UnreadableFilesReadAsEmpty) {
  auto c = Connect({"client"});
  // Two kinds of bad content: "{oops" does not parse, while the others are valid JSON but not an
  // object. Both must give an empty object, not an error.
  for (const char* content : {"[1,2]", "{oops", "\"text\"", "null"}) {
    t_.dir().Write("settings.json", content);
    EXPECT_EQ(Ask(*c[0], R"({"id":1,"op":"settings_get"})"),
              R"({"replyTo":1,"result":{}})")
        << content;
  }
  std::filesystem::remove(SettingsPath(t_.hub()));
  EXPECT_EQ(Ask(*c[0], R"({"id":2,"op":"settings_get"})"),
            R"({"replyTo":2,"result":{}})");
}

TEST_F(SettingsTest, Everything) {
  // Opens no connections; this test calls the hub's function directly.
  Connect({});
  struct Case {
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {R"({"everything":"clipboard"})", "clipboard"},
      {R"({"everything":"clipboard-hosted"})", "clipboard"},
      {R"({"everything":"s_4242"})", "s_4242"},
      {R"({"everything":"s_1"})", ""},  // a session that has ended
      {R"({"everything":7})", ""},
      {R"({})", ""},
  };
  // Puts one session in the store, so that "s_4242" names a session the hub holds and "s_1" does
  // not.
  t_.Task([&] {
    t_.hub().AssertHeld();
    auto s = std::make_shared<Session>();
    s->id = "s_4242";
    t_.hub().sessions.store.Set(s);
  });
  for (const Case& k : cases) {
    // Written behind the hub's back, between calls: each case passes only because the file is read
    // again at every use.
    t_.dir().Write("settings.json", k.stored);
    t_.Task([&] {
      t_.hub().AssertHeld();
      EXPECT_EQ(Everything(t_.hub()), k.want) << k.stored;
    });
    // The stored value is left as it is.
    EXPECT_EQ(testkit::ReadOrMissing(SettingsPath(t_.hub())), k.stored);
  }
}

// Asks for a tab to be opened on the desktop, first with no desktop connected and then with one.
// The answer tells whether there was one to ask.
TEST_F(SettingsTest, ModuleOpen) {
  auto c = Connect({"client", "client"});
  EXPECT_EQ(Ask(*c[0], R"({"id":1,"op":"module_open","tab":"saves"})"),
            R"({"replyTo":1,"result":{"opened":false}})");
  // Turns the second connection into a desktop while it is open; the same request then answers
  // true.
  t_.Task([&] {
    t_.hub().AssertHeld();
    t_.hub().conns[1]->role = "desktop";
  });
  struct Case {
    std::string request, want_push;
  };
  // A tab that is empty, 0 or absent is pushed as null, so the desktop always finds the key `tab`
  // in the message.
  const Case cases[] = {
      {R"({"id":2,"op":"module_open","tab":"saves"})",
       R"({"type":"module_open","tab":"saves"})"},
      {R"({"id":3,"op":"module_open","tab":""})",
       R"({"type":"module_open","tab":null})"},
      {R"({"id":4,"op":"module_open","tab":0})",
       R"({"type":"module_open","tab":null})"},
      {R"({"id":5,"op":"module_open"})",
       R"({"type":"module_open","tab":null})"},
  };
  for (const Case& k : cases) {
    const std::string reply = Ask(*c[0], k.request);
    EXPECT_TRUE(reply.ends_with(R"("result":{"opened":true}})")) << reply;
    EXPECT_EQ(c[1]->ReadLine(), k.want_push);
  }
}

// Checks the JSON file helpers that settings and other state can share: a write replaces the old
// content, keeps the file to its owner and leaves nothing beside it, and a failure comes back as a
// value.
TEST(JsonFileTest, WriteReplacesWholeAndReportsFailures) {
  testkit::TempDir dir;
  const std::string path = dir.Write("state.json", "old");
  ASSERT_TRUE(WriteJSON(path, js::NewObject("a", js::Array{1, "x"})));
  EXPECT_EQ(testkit::ReadOrMissing(path), R"({"a":[1,"x"]})");
  EXPECT_EQ(js::Stringify(ReadJSON(path)), R"({"a":[1,"x"]})");
  // Masked to the permission bits and compared for equality, so a read or write bit for group or
  // others fails the test too.
  EXPECT_EQ(
      std::filesystem::status(path).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  // The parent folders do not exist and are not created by the write, which makes it fail.
  const std::string missing = dir.Sub("no/such/state.json");
  Status failed = WriteJSON(missing, js::Value(1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("write " + missing))
      << failed.error().message();
  // A missing file and a malformed one both read as undefined, so a caller such as ReadSettings
  // needs just one check for an object.
  EXPECT_TRUE(ReadJSON(missing).IsUndefined());
  EXPECT_TRUE(ReadJSON(dir.Write("bad.json", "{x")).IsUndefined());
}

}  // namespace
}  // namespace kst::hub
