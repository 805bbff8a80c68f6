#include "integrations/lib/ui_server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/limits.h"
#include "integrations/lib/adb.h"
#include "integrations/lib/fake_adb_test.h"
#include "integrations/lib/ui_jar.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDump{10000};  // generous: the JVM is slow to warm
constexpr std::string_view kLaunch = "shell CLASSPATH=";

// A screen with one button.
std::string Screen(const std::string& text) {
  return "rotation 1\n"
         "view android.widget.FrameLayout||||||\n"
         "view   android.widget.Button|" +
         text + "|com.x:id/b|com.x||0,0,100,50|clickable\n";
}

class UiServerTest : public ::testing::Test {
 protected:
  UiServerTest() {
    // The start waits for the JVM, however loaded the machine is.
    SetServerTimings(ServerTimings{.start = milliseconds(60000)});
    const EnvChange env[] = {{"KESTRINE_ANDROID_SERVER", std::nullopt}};
    OverrideEnv(env);
  }
  ~UiServerTest() override {
    StopServers();
    SetServerTimings(ServerTimings{});
    ClearEnvOverrides();
  }

  std::optional<std::string> Dump(const std::string& serial,
                                  milliseconds timeout = kDump) {
    return ServerDump(adb_.path(), serial, timeout);
  }

  FakeAdb adb_;
};

TEST_F(UiServerTest, TwoFirstCallsShareOneServer) {
  adb_.Ui("s1", Screen("Log in"));
  auto first = std::async(std::launch::async, [&] { return Dump("s1"); });
  auto second = std::async(std::launch::async, [&] { return Dump("s1"); });
  const std::optional<std::string> a = first.get(), b = second.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(*a,
            "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>"
            "<hierarchy rotation=\"1\"><node index=\"0\" text=\"\" "
            "resource-id=\"\" class=\"android.widget.FrameLayout\" "
            "package=\"\" content-desc=\"\" clickable=\"false\" "
            "bounds=\"[0,0][0,0]\"><node index=\"0\" text=\"Log in\" "
            "resource-id=\"com.x:id/b\" class=\"android.widget.Button\" "
            "package=\"com.x\" content-desc=\"\" clickable=\"true\" "
            "bounds=\"[0,0][100,50]\" /></node></hierarchy>");
  EXPECT_EQ(adb_.Count(std::string(kLaunch)), 1);
  EXPECT_EQ(adb_.Count(" push "), 1);
  EXPECT_TRUE(ServerUp("s1"));
  EXPECT_FALSE(ServerUp("s2"));
  // The pushed jar is the program's own.
  EXPECT_EQ(ReadFile(adb_.DeviceFile("s1", "kestrine-ui.jar")).value_or(""),
            UiJar());

  // Stopped, then started afresh, with the jar already in place.
  StopServers();
  EXPECT_FALSE(ServerUp("s1"));
  adb_.Ui("s1", Screen("Again"));
  std::optional<std::string> again = Dump("s1");
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("text=\"Again\""), std::string::npos);
  EXPECT_EQ(adb_.Count(std::string(kLaunch)), 2);
  EXPECT_EQ(adb_.Count(" push "), 1);
  EXPECT_EQ(adb_.Count("md5sum"), 2);
}

TEST_F(UiServerTest, AnOlderJarIsReplaced) {
  const struct {
    std::string name;
    std::optional<std::string> on_device;
    int pushes;
  } cases[] = {
      {"none there", std::nullopt, 1},
      {"an older one", "PK old jar", 1},
      {"this one", std::string(UiJar()), 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string serial = "jar" + std::to_string(n++);
    if (c.on_device) {
      testkit::TempDir tmp;
      ASSERT_TRUE(
          ADB(adb_.path(), serial,
              {"push", tmp.Write("j", *c.on_device), std::string(kDeviceJar)},
              milliseconds(10000)));
    }
    const int before = adb_.Count(" push ");
    EXPECT_TRUE(EnsureJar(adb_.path(), serial)) << c.name;
    EXPECT_EQ(adb_.Count(" push ") - before, c.pushes) << c.name;
    EXPECT_EQ(ReadFile(adb_.DeviceFile(serial, "kestrine-ui.jar")).value_or(""),
              UiJar())
        << c.name;
  }
  adb_.PushFails("nopush");
  EXPECT_FALSE(EnsureJar(adb_.path(), "nopush"));
  // No jar, no start, and no second try within the retry window.
  EXPECT_EQ(Dump("nopush"), std::nullopt);
  EXPECT_EQ(Dump("nopush"), std::nullopt);
  EXPECT_EQ(adb_.Count("-s nopush shell CLASSPATH="), 0);
  EXPECT_EQ(adb_.Count("-s nopush push"), 2);
  EXPECT_EQ(JarDigest().size(), 32u);
}

TEST_F(UiServerTest, ALateReplyIsNotTakenForTheNextOne) {
  adb_.Ui("late", Screen("First"));
  ASSERT_TRUE(Dump("late"));
  // The next screen is read, then held back until the gate opens.
  const std::string gate = adb_.Sub("gate");
  adb_.Ui("late", "hold " + gate + "\n" + Screen("Stale"));
  auto waiting = std::async(std::launch::async,
                            [&] { return Dump("late", milliseconds(300)); });
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return std::filesystem::exists(gate + ".waiting"); },
      std::chrono::seconds(60)));
  EXPECT_EQ(waiting.get(), std::nullopt);  // "dump timed out"
  EXPECT_TRUE(ServerUp("late"));           // the server stays

  adb_.Ui("late", Screen("Fresh"));
  ASSERT_TRUE(WriteFileAtomic(gate, ""));
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> now = Dump("late");
    ASSERT_TRUE(now);
    EXPECT_NE(now->find("text=\"Fresh\""), std::string::npos) << *now;
  }
}

TEST_F(UiServerTest, RepliesThatFail) {
  // An error on the device fails the call and leaves the server up.
  adb_.Ui("err", "error window changed\n");
  EXPECT_EQ(Dump("err"), std::nullopt);
  EXPECT_TRUE(ServerUp("err"));
  // No window twice in a row fails too; the next screen comes through.
  adb_.Ui("err", "no-window\n");
  EXPECT_EQ(Dump("err"), std::nullopt);
  adb_.Ui("err", Screen("Back"));
  EXPECT_TRUE(Dump("err"));
  EXPECT_EQ(adb_.Count(std::string(kLaunch)), 1);

  // A program that cannot reach UI automation never says "ready": no
  // server, and no new start until the retry window has passed.
  adb_.Ui("noauto", "connect-fail no automation\n");
  EXPECT_EQ(Dump("noauto"), std::nullopt);
  EXPECT_FALSE(ServerUp("noauto"));
  EXPECT_EQ(Dump("noauto"), std::nullopt);
  EXPECT_EQ(adb_.Count("-s noauto shell CLASSPATH="), 1);
  SetServerTimings(
      ServerTimings{.start = milliseconds(60000), .retry = milliseconds(0)});
  adb_.Ui("noauto", Screen("Up now"));
  EXPECT_TRUE(Dump("noauto"));
  EXPECT_EQ(adb_.Count("-s noauto shell CLASSPATH="), 2);

  // The switch turns the whole server off.
  const EnvChange off[] = {{"KESTRINE_ANDROID_SERVER", "0"}};
  OverrideEnv(off);
  const size_t calls = adb_.Calls().size();
  EXPECT_EQ(Dump("noauto"), std::nullopt);
  EXPECT_EQ(adb_.Calls().size(), calls);
}

TEST_F(UiServerTest, WhatTheReaderMakesOfTheOutput) {
  // Noise before "ready" on its line, text after it, carriage returns,
  // and a program that ends in the middle of a request.
  adb_.Server("odd", R"(printf 'WARNING: linker: ready early\r\n'
n=0
while IFS= read -r line; do
  n=$((n+1))
  case "$n" in
    1) printf '<hierarchy><node a="1" /></hierarchy>\r\n<<end>>\r\n' ;;
    2) printf '  <node b="2" />  \r\n<<end>>\r\n' ;;
    *) exit 0 ;;
  esac
done
)");
  EXPECT_EQ(Dump("odd"), "early\r\n<hierarchy><node a=\"1\" /></hierarchy>");
  EXPECT_EQ(Dump("odd"), "<node b=\"2\" />");
  EXPECT_EQ(Dump("odd"), std::nullopt);  // "view-tree server exited"
  EXPECT_FALSE(ServerUp("odd"));

  // Output that ends before "ready" fails the start at once.
  adb_.Server("mute", "echo starting\nexit 1\n");
  EXPECT_EQ(Dump("mute"), std::nullopt);
  EXPECT_FALSE(ServerUp("mute"));
}

TEST_F(UiServerTest, OutputWithoutEndPastTheLineBoundEndsTheServer) {
  // After "ready", the first request gets one byte more than the bound
  // every reader of lines shares: on one line, or as lines of a reply that
  // does not end; each followed by a reply that would do.
  const std::string past = std::to_string(kMaxLine + 1);
  const std::string reply =
      R"(printf '\n<hierarchy><node a="1" /></hierarchy>\n<<end>>\n')";
  struct Row {
    std::string serial;
    std::string flood;
  };
  const Row rows[] = {
      {"oneline", "head -c " + past + " /dev/zero | tr '\\0' x"},
      {"lines", "yes '<node b=\"2\" />' | head -c " + past},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serial);
    adb_.Server(row.serial, "echo ready\nread -r line\n" + row.flood + "\n" +
                                reply + "\nwhile read -r line; do :; done\n");
    EXPECT_EQ(Dump(row.serial, milliseconds(60000)), std::nullopt);
    EXPECT_FALSE(ServerUp(row.serial));
  }
}

TEST_F(UiServerTest, AnUnusedServerIdlesOut) {
  SetServerTimings(ServerTimings{.start = milliseconds(60000),
                                 .idle = milliseconds(200),
                                 .tick = milliseconds(50)});
  adb_.Ui("idle", Screen("Idle"));
  ASSERT_TRUE(Dump("idle"));
  ASSERT_TRUE(testkit::WaitUntil([] { return !ServerUp("idle"); },
                                 std::chrono::seconds(30)));
  ASSERT_TRUE(Dump("idle"));
  EXPECT_EQ(adb_.Count(std::string(kLaunch)), 2);
}

// With the program's own idle times: kept 20 s after its last use, then
// gone within the watcher's next round. Its start may take a loaded
// machine longer than the usual 4 s.
TEST_F(UiServerTest, AServerIdlesOutAfterTwentySeconds) {
  SetServerTimings(ServerTimings{.start = milliseconds(60000)});
  adb_.Ui("twenty", Screen("Idle"));
  const auto used = std::chrono::steady_clock::now();
  ASSERT_TRUE(Dump("twenty", milliseconds(60000)));
  ASSERT_TRUE(ServerUp("twenty"));
  ASSERT_TRUE(testkit::WaitUntil([] { return !ServerUp("twenty"); },
                                 std::chrono::seconds(90)));
  EXPECT_GE(std::chrono::steady_clock::now() - used, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kst::integrations::lib
