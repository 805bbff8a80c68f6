#include "base/coded.h"

#include <gtest/gtest.h>

#include "js/json.h"

namespace kst {
namespace {

std::shared_ptr<const Coded> CodedDetail(std::string code) {
  auto d = std::make_shared<Coded>();
  d->code = std::move(code);
  return d;
}

// A detail-less error with `e` as its cause, as a context line wraps it.
Error Plain(Error e) { return Error::Wrap("context", std::move(e)); }

TEST(CodedTest, FirstCodedAlongTheChain) {
  struct Case {
    const char* name;
    Error e;
    const char* code;  // nullptr: no coded error found
  };
  const Case cases[] = {
      {"none", Error("plain"), nullptr},
      {"none deep", Plain(Plain(Error("plain"))), nullptr},
      {"outermost", CodedError("m", "signed_out"), "signed_out"},
      {"depth 1", Plain(CodedError("m", "too_big")), "too_big"},
      {"depth 3", Plain(Plain(Plain(CodedError("m", "HTTP_502")))), "HTTP_502"},
      {"outer wins",
       Plain(Error::WithDetail(CodedDetail("outer"),
                               Plain(CodedError("m", "inner")))),
       "outer"},
      // A code that may not go into a reply is found all the same: the
      // reply writer, not the search, decides what leaves.
      {"network", Plain(CodedError("m", "NETWORK")), "NETWORK"},
      {"empty code", CodedError("m", ""), ""},
  };
  for (const Case& c : cases) {
    const Coded* found = CodeOf(c.e);
    if (c.code == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->code, c.code) << c.name;
  }
}

TEST(CodedTest, MessageDataAndStatus) {
  Error bare = CodedError("signed out", "signed_out");
  EXPECT_EQ(bare.message(), "signed out");
  EXPECT_EQ(CodeOf(bare)->data, nullptr);
  EXPECT_EQ(CodeOf(bare)->status, 0);

  Error full = CodedError("share server: too big", "too_big",
                          js::NewObject("max", 10), 413);
  EXPECT_EQ(full.message(), "share server: too big");
  ASSERT_NE(CodeOf(full)->data, nullptr);
  EXPECT_EQ(js::Stringify(*CodeOf(full)->data), R"({"max":10})");
  EXPECT_EQ(CodeOf(full)->status, 413);

  // Undefined data is no data; null is data (which a reply leaves out as
  // falsy, but a reader of the error may still tell apart).
  EXPECT_EQ(CodeOf(CodedError("m", "c", js::undefined, 500))->data, nullptr);
  EXPECT_EQ(CodeOf(CodedError("m", "c", js::undefined, 500))->status, 500);
  ASSERT_NE(CodeOf(CodedError("m", "c", js::null))->data, nullptr);
  EXPECT_TRUE(CodeOf(CodedError("m", "c", js::null))->data->IsNull());
}

}  // namespace
}  // namespace kst
