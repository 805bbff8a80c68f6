#include "hub/widen_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

TEST(WidenPathTest, WidensThisProcessOnce) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // Whether this call or an earlier hub of the process widened it, the
  // path now holds every folder already.
  WidenPath();
  const std::string widened = env("PATH");
  EXPECT_EQ(WidenedPath(widened, env("HOME")), widened);
  // Later hubs of the process leave the environment alone.
  setenv("PATH", "/only/this", 1);
  WidenPath();
  EXPECT_EQ(env("PATH"), "/only/this");
  setenv("PATH", widened.c_str(), 1);
}

}  // namespace
}  // namespace kst::hub
