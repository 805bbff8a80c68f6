#include "js/footprint.h"

#include <gtest/gtest.h>

#include <string>

#include "js/json.h"

namespace kst::js {
namespace {

TEST(FootprintTest, CountsWhatIsHeldNotTheText) {
  struct Case {
    std::string json;
    size_t at_least;
    size_t at_most;
  };
  const std::string long_text(100000, 'x');
  std::string numbers = "[0";
  for (int i = 1; i < 100000; ++i) numbers += ",0";
  numbers += "]";
  const Case cases[] = {
      {"null", sizeof(Value), sizeof(Value)},
      {R"("short")", sizeof(Value), sizeof(Value)},
      {"\"" + long_text + "\"", 100000, 100000 + 2 * sizeof(Value)},
      // 200 KB of text, held as 100 000 values.
      {numbers, 100000 * sizeof(Value), 3 * 100000 * sizeof(Value)},
      {R"({"k":"v","l":[1,2,{"m":null}]})", 3 * sizeof(Value) + 300, 1000},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.json);
    ASSERT_TRUE(v) << c.json.substr(0, 40);
    const size_t bytes = Footprint(*v);
    EXPECT_GE(bytes, c.at_least) << c.json.substr(0, 40);
    EXPECT_LE(bytes, c.at_most) << c.json.substr(0, 40);
  }
  // Deep nesting is walked without recursion.
  Value deep = Array{};
  for (int i = 0; i < 200000; ++i) deep = Array{std::move(deep)};
  EXPECT_GE(Footprint(deep), 200000 * sizeof(Value));
}

}  // namespace
}  // namespace kst::js
