/*
 * Runs KeyFor against keys.json in a temporary home and the two services' environment variables,
 * first through a table of file contents and then through rewrites of one file. The order of steps
 * matters, since KeyFor reads whatever the file and the environment hold at that moment.
 */
#include "narrate/keys.h"

#include <gtest/gtest.h>

#include <optional>

#include "testkit/testkit.h"

namespace kst::narrate {
namespace {

TEST(KeysTest, FileFirstThenTheEnvironment) {
  testkit::TempDir home;
  testkit::ScopedEnv env_home("KESTRINE_HOME", home.path());
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no keys.json
    std::optional<std::string> xai_env;
    std::string want_xai;
  };
  const Case cases[] = {
      {"the file's key", R"({"xai":"xai-file","together":"t"})", "xai-env",
       "xai-file"},
      {"untrimmed", R"({"xai":" spaced "})", std::nullopt, " spaced "},
      {"an empty member falls back", R"({"xai":""})", "xai-env", "xai-env"},
      {"null, false and 0 fall back", R"({"xai":0})", "xai-env", "xai-env"},
      {"a number is its JavaScript text", R"({"xai":1e21})", std::nullopt,
       "1e+21"},
      {"an object is what String() makes of it", R"({"xai":{}})", std::nullopt,
       "[object Object]"},
      {"not JSON", "xai = key", "xai-env", "xai-env"},
      {"not an object", R"(["xai"])", "xai-env", "xai-env"},
      {"no file", std::nullopt, "xai-env", "xai-env"},
      {"nothing anywhere", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The file of the row before must go, or a row without a file would still find a key.
    std::remove(KeysFile().c_str());
    if (c.file) home.Write("keys.json", *c.file);
    testkit::ScopedEnv xai("XAI_API_KEY", c.xai_env);
    // A value unlike the xai one, so that a mix-up of the services would show.
    testkit::ScopedEnv together("TOGETHER_API_KEY", "together-env");
    EXPECT_EQ(KeyFor("xai"), c.want_xai) << c.name;
  }
  // Each service has its own member and variable; the file is read anew.
  home.Write("keys.json", R"({"together":"t-file"})");
  testkit::ScopedEnv xai("XAI_API_KEY", "xai-env");
  testkit::ScopedEnv together("TOGETHER_API_KEY", "together-env");
  EXPECT_EQ(KeyFor("together"), "t-file");
  // The file is there but has no xai member, so the variable answers for that service alone.
  EXPECT_EQ(KeyFor("xai"), "xai-env");
  home.Write("keys.json", R"({"xai":"x2"})");
  EXPECT_EQ(KeyFor("together"), "together-env");
  EXPECT_EQ(KeyFor("xai"), "x2");
  // An unknown name gets the empty string, not some other service's key.
  EXPECT_EQ(KeyFor("other"), "");
}

}  // namespace
}  // namespace kst::narrate
