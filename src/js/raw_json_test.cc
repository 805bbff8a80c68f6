/*
 * Checks that the raw readers return slices of the input exactly as written, and that input of the
 * wrong kind gives an empty result. One object serves most of the checks, and the slice found for
 * its array member becomes the input of RawElements.
 */
#include "js/raw_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kst::js {
namespace {

TEST(RawJson, MembersAndElementsAsWritten) {
  // Braces, brackets and commas also stand inside strings here, so a scan that ignored quotes or
  // the escaped quote would cut the second and third values short.
  const std::string_view text =
      R"( { "id" : 1.0 , "s":"a\"}," ,"o":{"x":[1,{"y":"]"}]},"a":[ 1 , "2" ,[3] ],"id":"7"} )";
  std::vector<RawMemberText> members = RawMembers(text);
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[0].key, R"("id")");
  EXPECT_EQ(members[0].value, "1.0");
  EXPECT_EQ(members[1].value, R"("a\"},")");
  EXPECT_EQ(members[2].value, R"({"x":[1,{"y":"]"}]})");
  EXPECT_EQ(members[3].value, R"([ 1 , "2" ,[3] ])");
  // The last of a repeated name, as parsing keeps it.
  EXPECT_EQ(RawMember(text, "id"), R"("7")");
  EXPECT_EQ(RawMember(text, "nope"), "");
  // A key written with escapes is matched by what it says.
  EXPECT_EQ(RawMember(R"({"\u0069d":3})", "id"), "3");
  EXPECT_EQ(RawElements(members[3].value),
            (std::vector<std::string_view>{"1", R"("2")", "[3]"}));
  EXPECT_EQ(RawValue("  [1, 2]  "), "[1, 2]");
  EXPECT_EQ(RawValue(" true "), "true");
}

TEST(RawJson, NoObjectOrArrayGivesNothing) {
  // The last two cases are cut off, one after the brace and one after a key, so neither holds a
  // complete member.
  const struct {
    std::string_view text;
  } cases[] = {{""}, {"  "}, {"[1]"}, {"\"{}\""}, {"{"}, {"{\"a\""}};
  for (const auto& c : cases) {
    EXPECT_TRUE(RawMembers(c.text).empty()) << c.text;
    EXPECT_EQ(RawMember(c.text, "a"), "") << c.text;
  }
  EXPECT_TRUE(RawElements("{}").empty());
  EXPECT_TRUE(RawElements("[]").empty());
  EXPECT_TRUE(RawElements(" [ ] ").empty());
}

}  // namespace
}  // namespace kst::js
