#include <gtest/gtest.h>

#include "hub/ops.h"
#include "hub/test_hub.h"
#include "js/json.h"

namespace kst::hub {
namespace {

class SmallOpsTest : public ::testing::Test {
 protected:
  SmallOpsTest() { client_ = t_.Connect(); }

  std::string Ask(const std::string& line) {
    client_->Send(line);
    auto reply = client_->ReadLine();
    return reply ? *reply : "<none>";
  }

  TestHub t_;
  std::unique_ptr<testkit::LineClient> client_;
};

TEST_F(SmallOpsTest, SavesListByConnection) {
  js::Array saves;
  for (int i = 0; i < 14; ++i) {
    saves.emplace_back(
        js::NewObject("id", std::to_string(i), "thumb", "t", "url", "u"));
  }
  t_.dir().Write("saves.json", js::Stringify(js::Value(saves)));
  js::Value as_client =
      js::Get(*js::Parse(Ask(R"({"op":"saves_list"})")), "result", "saves");
  EXPECT_EQ(js::Stringify(as_client), js::Stringify(js::Value(saves)));

  t_.Task([&] {
    t_.hub().AssertHeld();
    t_.hub().conns[0]->role = "browser";
  });
  js::Value as_browser =
      js::Get(*js::Parse(Ask(R"({"op":"saves_list"})")), "result", "saves");
  const js::Array& got = as_browser.AsArray();
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(js::Stringify(got[11]), R"({"id":"11","thumb":"t","url":"u"})");
  EXPECT_EQ(js::Stringify(got[12]), R"({"id":"12","url":"u"})");
  EXPECT_EQ(js::Stringify(got[13]), R"({"id":"13","url":"u"})");
}

TEST(NotAvailableTest, OpsOfFamiliesNotBuiltSayItPlainly) {
  // Every family is built now; one that lands later starts this way.
  TestHub t({{"later", NotAvailable("later")}});
  auto client = t.Connect();
  client->Send(R"({"id":2,"op":"later"})");
  EXPECT_EQ(client->ReadLine(),
            R"({"replyTo":2,"error":"later is not available yet"})");
}

}  // namespace
}  // namespace kst::hub
