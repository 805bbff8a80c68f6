#include "js/request_ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "js/json.h"

namespace kst::js {
namespace {

constexpr IdForm kForms[] = {IdForm::kNumber, IdForm::kNumberOrString,
                             IdForm::kString};

TEST(RequestIds, NumberedFromOneInTheirForm) {
  for (const IdForm form : kForms) {
    RequestIds ids(form);
    EXPECT_EQ(ids.next(), 1);
    const RequestIds::Issued first = ids.Next();
    const RequestIds::Issued second = ids.Next();
    const bool text = form == IdForm::kString;
    EXPECT_EQ(Stringify(first.id), text ? R"("1")" : "1");
    EXPECT_EQ(Stringify(second.id), text ? R"("2")" : "2");
    EXPECT_EQ(first.key, "1");
    EXPECT_EQ(second.key, "2");
    EXPECT_EQ(ids.next(), 3);
    // A reply naming an id as it went out finds its key in every form.
    const std::string reply = Stringify(NewObject("id", second.id));
    EXPECT_EQ(ReplyKey(reply, "id", form), second.key) << reply;
  }
}

// Which request a reply names: the id as written, never a number that
// only reads the same; strings only where the peer may write ids so.
TEST(RequestIds, ReplyNamesTheRequestByTheIdAsWritten) {
  const std::optional<RequestKey> none;
  struct Case {
    std::string message;
    // The key in each form: number, number or string, string.
    std::optional<RequestKey> number, number_or_string, string;
  };
  const Case cases[] = {
      {R"({"replyTo":1,"result":0})", "1", "1", "1"},
      {R"({ "replyTo" : 1 , "result":0})", "1", "1", "1"},
      {R"({"replyTo":1.0})", "1.0", "1.0", "1.0"},
      {R"({"replyTo":1e0})", "1e0", "1e0", "1e0"},
      {R"({"replyTo":10e-1})", "10e-1", "10e-1", "10e-1"},
      {R"({"replyTo":-0})", "-0", "-0", "-0"},
      {R"({"replyTo":0})", "0", "0", "0"},
      {R"({"replyTo":123456789012345678901234567890})",
       "123456789012345678901234567890", "123456789012345678901234567890",
       "123456789012345678901234567890"},
      {R"({"replyTo":"1"})", none, "1", "1"},
      {R"({"replyTo":"\u0031"})", none, "1", "1"},
      {R"({"replyTo":"1.0"})", none, "1.0", "1.0"},
      {R"({"replyTo":""})", none, "", ""},
      {R"({"replyTo":null})", none, none, none},
      {R"({"result":1})", none, none, none},
      {R"({"replyTo":true})", none, none, none},
      {R"({"replyTo":[1]})", none, none, none},
      {R"({"replyTo":{"replyTo":1}})", none, none, none},
      // Only the object's own member counts, and the last of a repeat.
      {R"({"data":{"replyTo":1},"replyTo":2})", "2", "2", "2"},
      {R"({"replyTo":2,"data":{"replyTo":1}})", "2", "2", "2"},
      {R"({"replyTo":1,"replyTo":3})", "3", "3", "3"},
      {R"({"s":"\"replyTo\":1","replyTo":4})", "4", "4", "4"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Parse(c.message)) << c.message;
    EXPECT_EQ(ReplyKey(c.message, "replyTo", IdForm::kNumber), c.number)
        << c.message;
    EXPECT_EQ(ReplyKey(c.message, "replyTo", IdForm::kNumberOrString),
              c.number_or_string)
        << c.message;
    EXPECT_EQ(ReplyKey(c.message, "replyTo", IdForm::kString), c.string)
        << c.message;
  }
}

}  // namespace
}  // namespace kst::js
