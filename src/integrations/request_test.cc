#include "integrations/request.h"

#include <gtest/gtest.h>

namespace kst::integrations {
namespace {

using Texts = std::vector<std::string>;

TEST(RequestTest, ReadsMembersAndKeepsArgumentsRaw) {
  auto r = ParseRequest(
      R"( {"ID":7, "Call":"m.js.f", "args":[ 1.50 , {"b":1,"a":2},"x\u0041",[],null ], "extra":{}, "ENV":{"KESTRINE_A":"1","B":null}} )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->call, "m.js.f");
  EXPECT_EQ(r->args,
            (Texts{"1.50", R"({"b":1,"a":2})", R"("x\u0041")", "[]", "null"}));
  ASSERT_TRUE(r->env);
  EXPECT_EQ(r->env->at("KESTRINE_A"), "1");
  EXPECT_EQ(r->env->at("B"), "");

  // A line holding only null is a request without members.
  r = ParseRequest("null");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0);
  EXPECT_EQ(r->call, "");
  EXPECT_TRUE(r->args.empty());
  EXPECT_FALSE(r->env);

  r = ParseRequest(R"({"id":-3,"call":null,"args":null,"env":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, -3);
  EXPECT_TRUE(r->args.empty());
  EXPECT_FALSE(r->env);
}

TEST(RequestTest, LinesThatAreNoRequest) {
  for (const char* line :
       {"", "   ", "{", "[1]", "7", R"("call")", R"({"id":1.5})",
        R"({"id":1.0})", R"({"id":1e2})", R"({"id":"1"})",
        R"({"id":99999999999999999999})", R"({"call":5})", R"({"args":{}})",
        R"({"args":"x"})", R"({"env":[]})", R"({"env":{"A":1}})",
        R"({"id":1} {"id":2})"}) {
    EXPECT_FALSE(ParseRequest(line)) << line;
  }
}

}  // namespace
}  // namespace kst::integrations
