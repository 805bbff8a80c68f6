#include "hub/error_reply.h"

#include <gtest/gtest.h>

#include "base/coded.h"
#include "js/json.h"

namespace kst::hub {
namespace {

TEST(ErrorReplyTest, CodeAndDataRules) {
  const js::Object obj = js::NewObject("retryAfter", 3);
  auto network = std::make_shared<Coded>();
  network->code = "NETWORK";
  struct Case {
    Error e;
    std::string want;
  };
  const Case cases[] = {
      {Error("plain"), R"({"replyTo":7,"error":"plain"})"},
      {CodedError("out", "signed_out"),
       R"({"replyTo":7,"error":"out","code":"signed_out"})"},
      // Network causes of the account client stay on the error but never
      // reach a reply; their data still does.
      {CodedError("account says no", "NETWORK"),
       R"({"replyTo":7,"error":"account says no"})"},
      {CodedError("account says no", "HTTP_500", js::undefined, 500),
       R"({"replyTo":7,"error":"account says no"})"},
      {CodedError("x", "HTTP_409", obj, 409),
       R"({"replyTo":7,"error":"x","data":{"retryAfter":3}})"},
      {CodedError("x", "Busy", "why"),
       R"({"replyTo":7,"error":"x","data":"why"})"},
      {CodedError("x", "a-b"), R"({"replyTo":7,"error":"x"})"},
      {CodedError("x", ""), R"({"replyTo":7,"error":"x"})"},
      // Data only when truthy.
      {CodedError("x", "busy", ""),
       R"({"replyTo":7,"error":"x","code":"busy"})"},
      {CodedError("x", "busy", 0),
       R"({"replyTo":7,"error":"x","code":"busy"})"},
      {CodedError("x", "busy", false),
       R"({"replyTo":7,"error":"x","code":"busy"})"},
      {CodedError("x", "busy", js::null),
       R"({"replyTo":7,"error":"x","code":"busy"})"},
      {CodedError("x", "busy", "0"),
       R"({"replyTo":7,"error":"x","code":"busy","data":"0"})"},
      {CodedError("x", "key_revoked", obj, 401),
       R"({"replyTo":7,"error":"x","code":"key_revoked","data":{"retryAfter":3}})"},
      // The text is always the outermost error's, the code that of the
      // first coded error along the chain.
      {Error::Wrap("publish",
                   Error::Wrap("upload", CodedError("inner", "too_big"))),
       R"({"replyTo":7,"error":"publish: upload: inner","code":"too_big"})"},
      {Error::Wrap("narrate",
                   CodedError("outer", "transcription_unavailable", obj)),
       R"({"replyTo":7,"error":"narrate: outer","code":"transcription_unavailable","data":{"retryAfter":3}})"},
      // An outer code hides an inner one, even one that could go out.
      {Error::WithDetail(network, CodedError("inner", "signed_out")),
       R"({"replyTo":7,"error":"inner"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(js::Stringify(ErrorReply(7, c.e)), c.want);
  }
  // A request without id: a reply without replyTo.
  EXPECT_EQ(js::Stringify(ErrorReply(js::undefined, Error("no id"))),
            R"({"error":"no id"})");
}

TEST(ErrorReplyTest, ReplyCodes) {
  struct Case {
    std::string code;
    bool want;
  };
  const Case cases[] = {
      {"signed_out", true}, {"_", true},    {"", false},    {"NETWORK", false},
      {"HTTP_500", false},  {"a-b", false}, {"a b", false}, {"é", false}};
  for (const Case& c : cases) EXPECT_EQ(IsReplyCode(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace kst::hub
