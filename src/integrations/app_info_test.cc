#include "integrations/app_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "js/json.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

using std::chrono::seconds;

PickData Pick(const std::string& json) {
  PickData data;
  auto v = js::Parse(json);
  EXPECT_TRUE(v) << json;
  if (v) {
    EXPECT_EQ(bridge::Decode(*v, data), "") << json;
  }
  return data;
}

// Probes that answer from tables and count what they were asked.
class FakeProbes {
 public:
  // pid to executable and command line; bundle to frameworks.
  std::map<long long, std::pair<std::string, std::string>> procs;
  std::map<std::string, std::vector<std::string>> frameworks;

  AppProbes Probes() {
    AppProbes p;
    p.exe = [this](long long pid) {
      Count("exe");
      auto it = procs.find(pid);
      return it == procs.end() ? std::string() : it->second.first;
    };
    p.args = [this](long long pid) {
      Count("args");
      auto it = procs.find(pid);
      return it == procs.end() ? std::string() : it->second.second;
    };
    p.contents = [this](const std::string& bundle) {
      Count("contents");
      lib::Contents c;
      if (auto it = frameworks.find(bundle); it != frameworks.end()) {
        c.frameworks = it->second;
      }
      c.asar = !bundle.empty();
      return c;
    };
    p.markers = [this](const std::string& path,
                       const std::vector<std::string>& markers) {
      Count("markers");
      EXPECT_EQ(markers, std::vector<std::string>{"__TAURI"});
      return path.empty() ? std::vector<std::string>()
                          : std::vector<std::string>{"__TAURI"};
    };
    p.processes = [this] {
      Count("processes");
      return std::vector<lib::Proc>{{1, "launchd"}, {2, "qemu"}};
    };
    return p;
  }

  int Calls(const std::string& probe) {
    task::MutexLock lock(&mu_);
    return calls_[probe];
  }

 private:
  void Count(const std::string& probe) {
    task::MutexLock lock(&mu_);
    ++calls_[probe];
  }
  task::Mutex mu_;
  std::map<std::string, int> calls_;
};

class AppInfoTest : public ::testing::Test {
 protected:
  AppInfoTest()
      : cache_(fake_.Probes(), [this] {
          return AppInfoCache::Clock::time_point(seconds(now_.load()));
        }) {
    fake_.procs[42] = {"/Applications/Slack.app/Contents/MacOS/Slack",
                       "/Applications/Slack.app/Contents/MacOS/Slack --x"};
    fake_.procs[43] = {"/Applications/Code.app/Contents/MacOS/Code", "Code"};
    fake_.frameworks["/Applications/Code.app"] = {
        "Electron Framework.framework", "Squirrel.framework"};
  }

  FakeProbes fake_;
  std::atomic<long long> now_{1000};
  AppInfoCache cache_;
};

TEST_F(AppInfoTest, ReadsTheProcessAndItsBundle) {
  App app = cache_.Get(Pick(
      R"({"kind":"app","window":"General","app":{"name":"Slack","bundleId":"com.tinyspeck.slackmacgap","pid":"42"},"rect":{"x":10,"y":20,"w":30,"h":40},"windowRect":{"x":0,"y":0,"w":800,"h":600}})"));
  EXPECT_EQ(
      js::Stringify(bridge::Encode(app)),
      R"({"name":"Slack","bundleId":"com.tinyspeck.slackmacgap","pid":42,"exe":"/Applications/Slack.app/Contents/MacOS/Slack","bundle":"/Applications/Slack.app","args":"/Applications/Slack.app/Contents/MacOS/Slack --x","frameworks":[],"asar":true,"appDir":false,"markers":["__TAURI"],"procs":null,"window":"General","rect":{"x":10,"y":20,"w":30,"h":40},"windowRect":{"x":0,"y":0,"w":800,"h":600},"point":{"x":25,"y":40},"data":{"kind":"app","name":"","text":"","identifier":"","url":"","window":"General","app":{"name":"Slack","bundleId":"com.tinyspeck.slackmacgap","pid":"42"},"rect":{"x":10,"y":20,"w":30,"h":40},"windowRect":{"x":0,"y":0,"w":800,"h":600},"screenRect":null,"point":null}})");

  // Without a pid no process is asked; without rect or point there is no
  // point.
  app = cache_.Get(Pick(R"({"kind":"app","app":{"name":"Finder"}})"));
  EXPECT_EQ(app.pid, 0);
  EXPECT_EQ(app.exe, "");
  EXPECT_EQ(app.args, "");
  EXPECT_EQ(app.bundle, "");
  EXPECT_TRUE(app.frameworks.empty());
  EXPECT_TRUE(app.markers.empty());
  EXPECT_FALSE(app.point.has_value());
  // Another app without a pid keeps its own name.
  EXPECT_EQ(cache_.Get(Pick(R"({"app":{"name":"Dock"}})")).name, "Dock");
  EXPECT_EQ(fake_.Calls("exe"), 1);
  EXPECT_EQ(fake_.Calls("args"), 1);
}

TEST_F(AppInfoTest, AProcessIsDescribedOncePerMinuteAndBundle) {
  const std::string slack =
      R"({"kind":"app","app":{"bundleId":"com.tinyspeck.slackmacgap","pid":42},"point":{"x":1,"y":2}})";
  cache_.Get(Pick(slack));
  // Another window and point of the same process: from the cache, with
  // this pick's own point.
  App again = cache_.Get(Pick(
      R"({"kind":"app","window":"Other","app":{"bundleId":"com.tinyspeck.slackmacgap","pid":42},"point":{"x":7,"y":8}})"));
  EXPECT_EQ(fake_.Calls("args"), 1);
  EXPECT_EQ(again.window, "Other");
  EXPECT_EQ(again.point->x, 7);
  EXPECT_EQ(again.exe, "/Applications/Slack.app/Contents/MacOS/Slack");

  // The pid now names another app: described afresh.
  cache_.Get(Pick(R"({"kind":"app","app":{"bundleId":"com.other","pid":42}})"));
  EXPECT_EQ(fake_.Calls("args"), 2);
  cache_.Get(Pick(R"({"kind":"app","app":{"bundleId":"com.other","pid":42}})"));
  EXPECT_EQ(fake_.Calls("args"), 2);

  // A minute later the entry is stale.
  now_ += 61;
  cache_.Get(Pick(R"({"kind":"app","app":{"bundleId":"com.other","pid":42}})"));
  EXPECT_EQ(fake_.Calls("args"), 3);
  EXPECT_EQ(fake_.Calls("exe"), 3);
}

TEST_F(AppInfoTest, ExecutablesAreSearchedOnlyWhenNothingElseTells) {
  // Electron's framework tells already.
  App code = cache_.Get(Pick(
      R"({"kind":"app","app":{"bundleId":"com.microsoft.VSCode","pid":43}})"));
  EXPECT_TRUE(code.markers.empty());
  EXPECT_EQ(code.frameworks.size(), 2u);
  EXPECT_EQ(fake_.Calls("markers"), 0);
  // So does being one of Apple's.
  cache_.Get(
      Pick(R"({"kind":"app","app":{"bundleId":"com.apple.finder","pid":42}})"));
  EXPECT_EQ(fake_.Calls("markers"), 0);
  cache_.Get(Pick(R"({"kind":"app","app":{"bundleId":"com.apple","pid":44}})"));
  EXPECT_EQ(fake_.Calls("markers"), 1);
}

TEST_F(AppInfoTest, SimulatorsAndEmulatorsGetTheProcessList) {
  struct Case {
    std::string name, bundle, exe, args;
    bool want;
  };
  const Case cases[] = {
      {"Simulator", "com.apple.iphonesimulator", "", "", true},
      {"Android Emulator", "", "", "", true},
      {"qemu", "", "/sdk/emulator/QEMU-System-aarch64", "", true},
      {"x", "", "/sdk/EMULATOR", "", true},
      {"x", "", "/sdk/x", "/sdk/x -netdelay none -avd Pixel_7", true},
      {"x", "", "/sdk/x", "/sdk/x -avd", false},
      {"x", "", "/sdk/x", "/sdk/x --avd=Pixel", false},
      {"Slack", "com.tinyspeck.slackmacgap", "/A/Slack", "Slack", false},
      {"Simulator", "com.apple.iphonesimulatorx", "", "", false},
  };
  long long pid = 100;
  for (const Case& c : cases) {
    fake_.procs[++pid] = {c.exe, c.args};
    const std::string json = js::Stringify(js::NewObject(
        "kind", "app", "app",
        js::NewObject("name", c.name, "bundleId", c.bundle, "pid", pid)));
    App app = cache_.Get(Pick(json));
    EXPECT_EQ(SimOrEmulator(app), c.want) << json;
    ASSERT_EQ(app.procs.has_value(), c.want) << json;
    if (c.want) {
      EXPECT_EQ(app.procs->size(), 2u);
    }
  }
}

TEST(AppInfoRealTest, ThisProcessAsThePickedApp) {
  const long long me = getpid();
  App app = AppInfo(Pick(R"({"kind":"app","app":{"name":"test","pid":)" +
                         std::to_string(me) + "}}"));
  EXPECT_EQ(app.pid, me);
  EXPECT_NE(app.exe.find("integrations_test"), std::string::npos) << app.exe;
  EXPECT_NE(app.args.find("integrations_test"), std::string::npos) << app.args;
  EXPECT_EQ(app.bundle, "");
}

}  // namespace
}  // namespace kst::integrations
