/*
 * Builds errors with the details of different modules, turns them into replies and compares the
 * whole JSON text, so that a surplus key or a changed key order fails as well as a wrong value.
 * The helpers fix the message, leaving code and data to vary by row.
 */
#include "hub/coded.h"

#include <gtest/gtest.h>

#include "account/error.h"
#include "hubclient/client.h"
#include "js/json.h"
#include "narrate/error.h"
#include "share/error.h"

namespace kst::hub {
namespace {

// Without `data` the detail gets a null object, which CodeOf must report as undefined. The 500
// shows up in no expected reply, since CodeOf passes on just code and data.
Error AccountError(std::string code, js::Object data = nullptr) {
  return account::MakeError("account says no", std::move(code), 500,
                            std::move(data));
}

// Takes the data as a js::Value, so a row can pass {} for undefined.
Error ShareError(std::string code, js::Value data) {
  return share::MakeError("share says no", 409, std::move(code),
                          std::move(data));
}

// Filled in by hand, with the text given twice: ErrorReply reads the one in the Error, not
// d->message.
Error HubClientError(std::string code, js::Value data) {
  auto d = std::make_shared<hubclient::Error>();
  d->message = "remote says no";
  d->code = std::move(code);
  d->data = std::move(data);
  return Error("remote says no", d);
}

// The detail of type D that `e` carries, alone.
template <class D>
std::shared_ptr<const ErrorDetail> DetailOf(const Error& e) {
  // Copies the detail so that it can be attached to another error's chain. `e` must carry a D, as
  // the result of Find is dereferenced unchecked.
  return std::make_shared<D>(*e.Find<D>());
}

TEST(CodedTest, ErrorReplies) {
  const js::Object obj = js::NewObject("retryAfter", 3);
  struct Case {
    Error e;
    std::string want;
  };
  // The expected keys stand in the order ErrorReply sets them: replyTo, error, code, data. The
  // rows with two details test CodeOf's order of preference. In the last one the hubclient::Error
  // keeps its default values, so if it were chosen, "account_code" would be missing from the
  // reply.
  const Case cases[] = {
      {Error("plain"), R"({"replyTo":7,"error":"plain"})"},
      {CodedError("out", "signed_out"),
       R"({"replyTo":7,"error":"out","code":"signed_out"})"},
      // Network causes of the account client never reach a reply.
      {AccountError("NETWORK"), R"({"replyTo":7,"error":"account says no"})"},
      {AccountError("HTTP_500"),
       R"({"replyTo":7,"error":"account says no"})"},
      {AccountError("key_revoked", obj),
       R"({"replyTo":7,"error":"account says no","code":"key_revoked","data":{"retryAfter":3}})"},
      // Data only when truthy.
      {CodedError("x", "busy", ""), R"({"replyTo":7,"error":"x","code":"busy"})"},
      {CodedError("x", "busy", 0), R"({"replyTo":7,"error":"x","code":"busy"})"},
      {CodedError("x", "busy", js::null),
       R"({"replyTo":7,"error":"x","code":"busy"})"},
      {CodedError("x", "busy", obj),
       R"({"replyTo":7,"error":"x","code":"busy","data":{"retryAfter":3}})"},
      // Data without a fitting code still goes out.
      {CodedError("x", "Busy", "why"), R"({"replyTo":7,"error":"x","data":"why"})"},
      {narrate::MakeError("transcription_unavailable", "no words", obj),
       R"({"replyTo":7,"error":"no words","code":"transcription_unavailable","data":{"retryAfter":3}})"},
      {ShareError("too_big", js::NewObject("max", 10)),
       R"({"replyTo":7,"error":"share says no","code":"too_big","data":{"max":10}})"},
      {HubClientError("signed_out", true),
       R"({"replyTo":7,"error":"remote says no","code":"signed_out","data":true})"},
      // The text is always the outermost error's.
      {Error::Wrap("publish", CodedError("inner", "key_rejected")),
       R"({"replyTo":7,"error":"publish: inner","code":"key_rejected"})"},
      // A hub coded error wins over a narration error, wherever it sits.
      {Error::WithDetail(
           DetailOf<narrate::Error>(narrate::MakeError("narration_code", "n")),
           Error::Wrap("outer", CodedError("c", "coded_code"))),
       R"({"replyTo":7,"error":"outer: c","code":"coded_code"})"},
      // A share error wins over an account error, and an account error
      // over a hub-client error.
      {Error::Wrap("a", Error::WithDetail(
                            DetailOf<account::Error>(
                                AccountError("account_code")),
                            ShareError("share_code", {}))),
       R"({"replyTo":7,"error":"a: share says no","code":"share_code"})"},
      {Error::WithDetail(std::make_shared<hubclient::Error>(),
                         AccountError("account_code")),
       R"({"replyTo":7,"error":"account says no","code":"account_code"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch and prints both texts, which shows the row that
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(js::Stringify(ErrorReply(7, c.e)), c.want);
  }
  // A request without id: a reply without replyTo.
  EXPECT_EQ(js::Stringify(ErrorReply(js::undefined, Error("no id"))),
            R"({"error":"no id"})");
}

// Covers the edges of the rule: a lone underscore passes since no letter is required, the empty
// string fails before the loop, and "é" fails because its bytes lie outside a to z.
TEST(CodedTest, ReplyCodes) {
  struct Case {
    std::string code;
    bool want;
  };
  const Case cases[] = {{"signed_out", true}, {"_", true},     {"", false},
                        {"NETWORK", false},   {"HTTP_500", false},
                        {"a-b", false},       {"a b", false}, {"é", false}};
  for (const Case& c : cases) EXPECT_EQ(IsReplyCode(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace kst::hub
