#include "mac/platform/json_lines.h"

#include <gtest/gtest.h>

#include "js/json.h"

namespace kst::mac::platform {
namespace {

TEST(JsonLineTest, SortsKeysAtEveryLevelAndEscapesSlashes) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {R"({"runtime":{"kst":"/a/b","bundled":false},"PATH":"/usr/bin:/bin","KESTRINE_HOME":"/h"})",
       R"({"KESTRINE_HOME":"\/h","PATH":"\/usr\/bin:\/bin","runtime":{"bundled":false,"kst":"\/a\/b"}})"},
      // Array-index keys sort as text, not as numbers.
      {R"({"b":[{"z":1,"a":null}],"10":true,"2":false})",
       R"({"10":true,"2":false,"b":[{"a":null,"z":1}]})"},
      {R"("a/\"b\"")", R"("a\/\"b\"")"},
      {R"({"status":-1,"err":"","out":"x"})",
       R"({"err":"","out":"x","status":-1})"},
  };
  for (const auto& c : cases) {
    auto value = js::Parse(c.input);
    ASSERT_TRUE(value) << c.input;
    EXPECT_EQ(JsonLine(*value), c.want) << c.input;
  }
  js::Object with_undefined = js::NewObject("b", js::undefined, "a", 1);
  EXPECT_EQ(JsonLine(with_undefined), R"({"a":1})");
}

}  // namespace
}  // namespace kst::mac::platform
