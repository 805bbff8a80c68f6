#include "machines/host.h"

#include <gtest/gtest.h>

#include <string>

namespace kst::machines {
namespace {

TEST(ValidHostTest, TakesWhatOneTypesAfterSshAndNoOption) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"box", true},
      {"me@box.example", true},
      {"me@jump@box", true},
      {"[fe80::1%en0]", true},
      {"dev_box-2", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"-oProxyCommand=touch", false},
      {"-", false},
      {"box name", false},
      {" box", false},
      {"box;reboot", false},
      {"box'", false},
      {"bóx", false},
  };
  for (const Row& r : rows) EXPECT_EQ(ValidHost(r.text), r.valid) << r.text;
}

}  // namespace
}  // namespace kst::machines
