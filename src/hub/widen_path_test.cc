#include "hub/widen_path.h"

#include <gtest/gtest.h>

namespace kst::hub {
namespace {

TEST(WidenPathTest, AddsTheUsualToolFolders) {
  struct Case {
    std::string path, home, want;
  };
  const Case cases[] = {
      {"/usr/bin::/usr/local/bin", "/Users/dev",
       "/usr/bin:/usr/local/bin:/opt/homebrew/bin:/home/linuxbrew/.linuxbrew/"
       "bin:/opt/local/bin:/Users/dev/.local/bin"},
      {"", "/h",
       "/opt/homebrew/bin:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/opt/"
       "local/bin:/h/.local/bin"},
      {"/h/.local/bin:/opt/homebrew/bin:/opt/local/bin:/usr/local/bin:/home/"
       "linuxbrew/.linuxbrew/bin:",
       "/h/",
       "/h/.local/bin:/opt/homebrew/bin:/opt/local/bin:/usr/local/bin:/home/"
       "linuxbrew/.linuxbrew/bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WidenedPath(c.path, c.home), c.want) << c.path;
  }
}

}  // namespace
}  // namespace kst::hub
