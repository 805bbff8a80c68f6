/*
 * Checks when a tidied narration is accepted, and how Tidy steps from the own-key chat service to
 * the accounts server and, failing both, back to the text it was given. The fixture points the
 * environment at two local HTTP servers and keeps keys.json in a temporary home. A test sets the
 * replies, calls Tidy, then reads back the requests, because which service was asked matters as
 * much as the text returned.
 */
#include "narrate/tidy.h"

#include <gtest/gtest.h>

#include "js/json.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"

namespace kst::narrate {
namespace {

using testkit::HttpReply;
using testkit::HttpServer;

TEST(TidyTest, KeepsChipsComparesOnlyTheChips) {
  // Chips are compared as ordered lists, so a repeated chip counts each time: two [element #1]
  // against one is a loss. A bracket with no digits, a capital E or a space before the number is
  // no chip, so those rows compare two empty lists and pass even for an empty `text`. An empty
  // `tidied` is refused whatever the text.
  const struct {
    const char* tidied;
    const char* text;
    bool want;
  } cases[] = {
      {"Look at [element #1] and [element #2].",
       "um look at [element #1] and uh [element #2] .", true},
      {"Look at [element #1] and [element #3].",
       "look at [element #1] and [element #2]", false},
      {"Look at [element #2] and [element #1].",
       "look at [element #1] and [element #2]", false},
      {"Look at [element #1].", "look at [element #1] [element #1]", false},
      {"[element #1] [element #1]", "look at [element #1] [element #1]", true},
      {"Make it blue.", "um make it blue", true},
      {"Make [element #4] blue.", "make it blue", false},
      {"", "", false},
      {"[element #] is no chip", "", true},
      {"[Element #1] [element # 2]", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeepsChips(c.tidied, c.text), c.want) << c.tidied;
  }
}

// Both services on 127.0.0.1, a home with keys.json, and the settings
// pointing at them.
class TidyServices : public ::testing::Test {
 protected:
  void UseOwnKey(std::string key) {
    home_.Write("keys.json", js::Stringify(js::NewObject("together", key)));
  }
  static HttpReply Chat(const js::Value& content) {
    js::Array choices = {
        js::NewObject("message", js::NewObject("content", content))};
    return HttpReply::Json(200, js::NewObject("choices", std::move(choices)));
  }

  // The environment guards below take their values from the home and the servers, and members are
  // built in the order they are declared, so these three must stay first.
  testkit::TempDir home_;
  HttpServer chat_;
  HttpServer accounts_;
  testkit::ScopedEnv home_env_{"KESTRINE_HOME", home_.path()};
  testkit::ScopedEnv chat_env_{"KESTRINE_TOGETHER_URL",
                               chat_.url() + "/v1/chat/completions"};
  testkit::ScopedEnv accounts_env_{"KESTRINE_ACCOUNTS_URL", accounts_.url()};
  // Unset, so that a key in the environment of whoever runs the tests cannot turn a case without
  // an own key into one with it.
  testkit::ScopedEnv key_env_{"TOGETHER_API_KEY", std::nullopt};
};

TEST_F(TidyServices, AsksTheModelWithTheOwnKey) {
  UseOwnKey("tg-key-1");
  chat_.Route("POST", "/v1/chat/completions",
              Chat("  Make [element #1] bigger.\n"));
  EXPECT_EQ(Tidy("um make [element #1] like bigger", js::Value(), ""),
            "Make [element #1] bigger.");
  const auto requests = chat_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const testkit::HttpRequest& r = requests[0];
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tg-key-1");
  const std::string system = js::Stringify(kTidyInstruction);
  // The body is compared as text, so the order of its members is fixed too. The instruction
  // appears in it as a quoted, escaped JSON string.
  EXPECT_EQ(
      r.body,
      R"({"model":"deepseek-ai/DeepSeek-V4.1-Flash","temperature":0,)"
      R"("max_tokens":400,"reasoning":{"enabled":false},"messages":[)"
      R"({"role":"system","content":)" +
          system +
          R"(},{"role":"user","content":"um make [element #1] like bigger"}]})");
  // The length and the ending pin the instruction itself; the body check alone would follow any
  // edit of it.
  EXPECT_EQ(kTidyInstruction.size(), 489u);
  EXPECT_TRUE(kTidyInstruction.ends_with("Reply with the cleaned text only."));
  EXPECT_TRUE(accounts_.Requests().empty());
}

TEST_F(TidyServices, FallsBackServiceByService) {
  const std::string text = "so uh [element #1] then [element #2] .";
  struct Case {
    const char* name;
    bool own_key;
    HttpReply chat;
    js::Value id;
    std::string account_key;
    HttpReply server;
    std::string want;
    size_t want_chat;
    size_t want_server;
  };
  const HttpReply server_ok = HttpReply::Json(
      200, js::NewObject("tidied", true, "text",
                         " So [element #1], then [element #2]. "));
  const std::string from_server = "So [element #1], then [element #2].";
  HttpReply broken;
  broken.body = "not json";
  // Each row ends with the requests wanted at the chat service and at the server. The white-space
  // row has an account key but no id, so the server cannot be asked after the model. The ids 7 and
  // 0 show that a number will do if it is truthy.
  const Case cases[] = {
      {"a full stop dropped after a chip is fine", true,
       Chat("So [element #1] then [element #2]"), js::Value(), "", server_ok,
       "So [element #1] then [element #2]", 1, 0},
      {"a renumbered chip: the server next", true,
       Chat("So [element #1] then [element #3]."), "tr_1", "acct-key",
       server_ok, from_server, 1, 1},
      {"swapped chips and no account: unchanged", true,
       Chat("So [element #2] then [element #1]."), "tr_1", "", server_ok, text,
       1, 0},
      {"the model fails", true, HttpReply::Error(500, "boom"), "tr_1",
       "acct-key", server_ok, from_server, 1, 1},
      {"the model's answer is not JSON", true, broken, 7, "acct-key", server_ok,
       from_server, 1, 1},
      {"no choices", true,
       HttpReply::Json(200, js::NewObject("choices", js::Array())), "tr_1",
       "acct-key", server_ok, from_server, 1, 1},
      {"an answer of white space", true, Chat(" \n "), js::Value(), "acct-key",
       server_ok, text, 1, 0},
      {"no own key: the server alone", false, Chat("x"), "tr_1", "acct-key",
       server_ok, from_server, 0, 1},
      {"no own key and no id: nothing asked", false, Chat("x"), js::Value(),
       "acct-key", server_ok, text, 0, 0},
      {"an id that is not truthy", false, Chat("x"), 0, "acct-key", server_ok,
       text, 0, 0},
      {"the server did not tidy", false, Chat("x"), "tr_1", "acct-key",
       HttpReply::Json(200, js::NewObject("tidied", false, "text",
                                          "So [element #1] [element #2].")),
       text, 0, 1},
      {"the server moved a chip", false, Chat("x"), "tr_1", "acct-key",
       HttpReply::Json(200, js::NewObject("tidied", true, "text",
                                          "[element #2] [element #1]")),
       text, 0, 1},
      {"the server fails", false, Chat("x"), "tr_1", "acct-key",
       HttpReply::Error(502, "", "down"), text, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one home, so a key left by an earlier row would make a later one ask the chat
    // service. A file that is not there is fine, hence the ignored result.
    std::remove((home_.path() + "/keys.json").c_str());
    if (c.own_key) UseOwnKey("tg-key");
    chat_.Route("POST", "/v1/chat/completions", c.chat);
    accounts_.Route("POST", "/v1/narrate/tidy", c.server);
    // The servers keep their requests across rows; only the difference belongs to this one.
    const size_t chat_before = chat_.Requests().size();
    const size_t server_before = accounts_.Requests().size();
    EXPECT_EQ(Tidy(text, c.id, c.account_key), c.want);
    EXPECT_EQ(chat_.Requests().size() - chat_before, c.want_chat);
    const auto asked = accounts_.Requests();
    ASSERT_EQ(asked.size() - server_before, c.want_server);
    if (c.want_server == 1) {
      const testkit::HttpRequest& r = asked.back();
      EXPECT_EQ(r.target, "/v1/narrate/tidy");
      EXPECT_EQ(r.Header("content-type"), "application/json");
      EXPECT_EQ(r.Header("accept"), "application/json");
      EXPECT_EQ(r.Header("user-agent"), "kestrine-hub");
      EXPECT_EQ(r.Header("authorization"), "Bearer " + c.account_key);
      EXPECT_EQ(r.body, js::Stringify(js::NewObject("id", c.id, "text", text)));
    }
  }
}

TEST_F(TidyServices, EmptyTextAsksNobody) {
  // Own key, id and account key are all present, so only the blank text can keep both services
  // from being asked. It comes back untrimmed.
  UseOwnKey("tg-key");
  for (const char* text : {"", "  \n\t "}) {
    EXPECT_EQ(Tidy(text, "tr_1", "acct-key"), text);
  }
  EXPECT_TRUE(chat_.Requests().empty());
  EXPECT_TRUE(accounts_.Requests().empty());
}

TEST_F(TidyServices, ASlowModelGivesWayToTheServer) {
  UseOwnKey("tg-key");
  HttpReply slow = Chat("Too late [element #1].");
  slow.delay = std::chrono::seconds(30);
  chat_.Route("POST", "/v1/chat/completions", slow);
  accounts_.Route("POST", "/v1/narrate/tidy",
                  HttpReply::Json(200, js::NewObject("tidied", true, "text",
                                                     "In time [element #1].")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Tidy("in time [element #1]", "tr_1", "acct-key"),
            "In time [element #1].");
  const auto took = std::chrono::steady_clock::now() - start;
  // Tidy waits 4 s for the model, and 100 ms are allowed for clock slack. The upper bound lies
  // above 4 s plus the server's 8 s but below the reply's 30 s delay, so it fails if the slow
  // answer is waited for.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kst::narrate
