#include "install/runner.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kst::install {
namespace {

using testkit::ScopedEnv;

TEST(AgentPathTest, PathThenTheAgentsUsualFolders) {
  ScopedEnv home("HOME", "/h");
  struct Case {
    std::optional<std::string> path, bin_dirs;
    std::string want;
  };
  const std::string home_dirs =
      "/h/.local/bin:/h/.bun/bin:/h/.npm-global/bin:/h/.opencode/bin";
  const Case cases[] = {
      {"/a::/b:/a", std::nullopt,
       "/a:/b:/a:/opt/homebrew/bin:/usr/local/bin:" + home_dirs},
      {"/usr/local/bin:/h/.bun/bin", "",
       "/usr/local/bin:/h/.bun/bin:/h/.local/bin:/h/.npm-global/bin:"
       "/h/.opencode/bin"},
      {std::nullopt, "/x::/y", "/x:/y:" + home_dirs},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    ScopedEnv bins("KESTRINE_AGENT_BIN_DIRS", c.bin_dirs);
    EXPECT_EQ(AgentPath(), c.want) << c.path.value_or("(unset)");
  }
}

TEST(RunTest, ReportsHowTheChildEnded) {
  testkit::TempDir tmp;
  tmp.Write("bin/ok", "#!/bin/sh\necho \"$PATH\" > \"$0.out\"\n");
  tmp.Write("bin/bad", "#!/bin/sh\nexit 3\n");
  tmp.Write("bin/slow", "#!/bin/sh\nexec sleep 30\n");
  tmp.Write("bin/plain", "not executable");
  ASSERT_EQ(system(("chmod +x " + tmp.Sub("bin/ok") + " " + tmp.Sub("bin/bad") +
                    " " + tmp.Sub("bin/slow"))
                       .c_str()),
            0);
  const std::string path = tmp.Sub("nowhere") + "::" + tmp.Sub("bin");

  Cmd ok = Command("ok", path, {});
  ASSERT_TRUE(install::Run(ok, nullptr, nullptr));
  std::FILE* f = std::fopen(tmp.Sub("bin/ok.out").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[4096] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  EXPECT_EQ(std::string(line), path + "\n");  // the child's PATH

  Status bad =
      install::Run(Command("bad", path, {"a", "b c"}), nullptr, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Command failed: bad a b c");
  EXPECT_FALSE(NotFound(bad.error()));

  for (const std::string name : {"missing", "plain"}) {
    Status missing = install::Run(Command(name, path, {}), nullptr, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "spawnSync " + name + " ENOENT");
    EXPECT_TRUE(NotFound(missing.error()));
  }

  Status slow = install::Run(Command("slow", path, {}), nullptr, nullptr,
                             std::chrono::milliseconds(100));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "Command failed: slow");
}

}  // namespace
}  // namespace kst::install
