#include "install/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::install {
namespace {

namespace fs = std::filesystem;

// An agent's configuration with a plugin list of `n` entries.
js::Value Config(int n) {
  js::Array plugins;
  for (int i = 0; i < n; ++i) {
    plugins.emplace_back("file:///plugin/" + std::to_string(i));
  }
  js::Object config = js::NewObject();
  config.Set("plugin", std::move(plugins));
  return js::Value(std::move(config));
}

// Runs WriteJSON(path, value) in a child process that may write files of
// at most `limit` bytes, as a disk that fills up would let it; returns the
// error's text ("" for success).
std::string WriteJSONOnAFullDisk(const std::string& path,
                                 const js::Value& value, rlim_t limit) {
  return testkit::SaidInChild([&]() -> std::string {
    // Past the limit a write fails with EFBIG instead of killing us.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit small{limit, limit};
    setrlimit(RLIMIT_FSIZE, &small);
    Status written = WriteJSON(path, value);
    return written ? "" : written.error().message();
  });
}

TEST(WriteJSONTest, AWriteThatFailsHalfwayLeavesTheUsersFileWhole) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("tui.json");
  const std::string old = js::Stringify(Config(2), "  ") + "\n";
  dir.Write("tui.json", old);
  const js::Value big = Config(400);
  ASSERT_GT(js::Stringify(big, "  ").size(), 8192u);

  EXPECT_EQ(WriteJSONOnAFullDisk(path, big, 4096),
            "EFBIG: file too large, write '" + path + "'");
  ASSERT_EQ(ReadFile(path)->size(), old.size());
  EXPECT_EQ(*ReadFile(path), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                          fs::directory_iterator()),
            1);
  // With room enough the same write goes through.
  EXPECT_EQ(WriteJSONOnAFullDisk(path, big, RLIM_INFINITY), "");
  EXPECT_EQ(*ReadFile(path), js::Stringify(big, "  ") + "\n");
}

TEST(WriteJSONTest, ALinkedConfigStaysLinkedAndPrivate) {
  // A dotfiles folder holds the real file; the agent's folder links to it.
  testkit::TempDir dir;
  const std::string real = dir.Write("dotfiles/settings.json", "{}\n");
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  fs::create_directories(dir.Sub("agent"));
  const std::string link = dir.Sub("agent/settings.json");
  ASSERT_EQ(symlink("../dotfiles/settings.json", link.c_str()), 0);

  ASSERT_TRUE(WriteJSON(link, Config(1)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*ReadFile(real), js::Stringify(Config(1), "  ") + "\n");
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Sub("dotfiles")),
                          fs::directory_iterator()),
            1);
}

}  // namespace
}  // namespace kst::install
