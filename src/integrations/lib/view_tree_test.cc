/*
 * Tests the view-tree cache against a fake adb that is given its answers per serial and command.
 * Each test drives CachedTree, Orientation or LiveTree and then checks the result, and some count
 * the adb calls to show whether a refresh was shared or started. The cache lives as long as the
 * process, so each test uses serials of its own; a reused one would bring along an earlier test's
 * tree.
 */
#include "integrations/lib/view_tree.h"

#include <gtest/gtest.h>

#include <future>

#include "base/env.h"
#include "base/file.h"
#include "integrations/lib/fake_adb_test.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

using Args = std::vector<std::string>;

const Args kDirect = {"exec-out", "uiautomator", "dump", "/dev/tty"};
// The second way to get a dump. A test that wants dumps to fail has to make both this and the
// direct command fail.
const Args kToFile = {"shell", "uiautomator", "dump",
                      "/sdcard/kestrine-ui.xml"};
const Args kGravity = {"emu", "sensor", "get", "acceleration"};
const Args kWmSize = {"shell", "wm", "size"};
// The same words that Probe hands to adb; the two have to change together.
const Args kRotation = {"shell",
                        "dumpsys window displays | grep -m1 mRotation"};

// A one-button dump. The line after the closing tag is not XML, so reading the tree has to cope
// with text behind it.
std::string Xml(int rotation, const std::string& text) {
  return "<?xml version='1.0' ?><hierarchy rotation=\"" +
         std::to_string(rotation) + "\"><node class=\"Button\" text=\"" + text +
         "\" bounds=\"[0,0][10,10]\" /></hierarchy>\nUI hierchary dumped\n";
}

// Dumps come from uiautomator here; the server has tests of its own.
class ViewTreeTest : public ::testing::Test {
 protected:
  ViewTreeTest() {
    // With the server switched off, RunRefresh falls through to DumpUI, and CachedTree uses the
    // 2.5 s limit and does not wait on a stale tree.
    const EnvChange env[] = {{"KESTRINE_ANDROID_SERVER", "0"}};
    OverrideEnv(env);
  }
  ~ViewTreeTest() override { ClearEnvOverrides(); }

  FakeAdb adb_;
};

TEST_F(ViewTreeTest, CallersWithoutATreeShareOneRefresh) {
  const std::string serial = "share";
  const std::string gate = adb_.Sub("gate");
  adb_.Answer(serial, kDirect, Xml(0, "Shared"));
  adb_.Hold(serial, kDirect, gate);
  adb_.Answer(serial, kWmSize, "Physical size: 1080x2400\n");
  adb_.Answer(serial, kGravity, "acceleration = -9.8:0.3:0\nOK\n");
  auto first = std::async(std::launch::async,
                          [&] { return CachedTree(adb_.path(), serial); });
  // Once the held dump is counted, the first refresh is known to be running and its signal is in
  // the cache.
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return adb_.Count("uiautomator dump") == 1; }));
  // This call either joins the held refresh or, if it gets going only after the gate opens, finds
  // a tree younger than 2.5 s. Both ways there is one dump.
  auto second = std::async(std::launch::async,
                           [&] { return CachedTree(adb_.path(), serial); });
  ASSERT_TRUE(WriteFileAtomic(gate, ""));
  const std::optional<Tree> a = first.get(), b = second.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_EQ(a->nodes.size(), 1u);
  EXPECT_EQ(a->nodes[0].text, "Shared");
  EXPECT_EQ(b->nodes[0].text, "Shared");
  ASSERT_TRUE(a->size);
  EXPECT_EQ(a->size->w, 1080);
  // Gravity of -9.8 on the first axis reads as a turn of 90 degrees.
  EXPECT_EQ(a->turn, 90);
  EXPECT_EQ(a->rotation, 0);
  EXPECT_EQ(adb_.Count("uiautomator dump"), 1);
  EXPECT_EQ(adb_.Count("wm size"), 1);
}

// Degrees and quarter turns must come out alike: ROTATION_270 and 3 both give 3, and 180 gives 2.
// Rotation and turn are read apart, so one failing leaves the other intact.
TEST_F(ViewTreeTest, ReadingTheOrientation) {
  const struct {
    std::string dumpsys;  // empty: the command fails
    std::string gravity;
    std::optional<int> rotation, turn;
  } cases[] = {
      {"  mRotation=ROTATION_270\n", "acceleration = 0:9.8:0", 3, 0},
      {"mRotation=3 mAltOrientation=false", "", 3, std::nullopt},
      {"mRotation=180", "acceleration = 0:-9.8:0", 2, 180},
      {"", "acceleration = 9.8:-0.2:0", std::nullopt, 270},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string serial = "orient" + std::to_string(n++);
    if (!c.dumpsys.empty()) adb_.Answer(serial, kRotation, c.dumpsys);
    if (!c.gravity.empty()) adb_.Answer(serial, kGravity, c.gravity);
    const View v = Orientation(adb_.path(), serial, true);
    EXPECT_EQ(v.rotation, c.rotation) << c.dumpsys;
    EXPECT_EQ(v.turn, c.turn) << c.dumpsys;
  }
}

TEST_F(ViewTreeTest, ATreeInAnotherRotation) {
  const std::string serial = "turning";
  adb_.Answer(serial, kDirect, Xml(0, "Upright"));
  adb_.Answer(serial, kWmSize, "Physical size: 1080x2400\n");
  adb_.Answer(serial, kRotation, "mRotation=0\n");
  LiveView upright = LiveTree(adb_.path(), serial, true);
  ASSERT_TRUE(upright.tree);
  EXPECT_EQ(upright.rotation, 0);

  // The display turned; the stored tree is from before.
  adb_.Answer(serial, kRotation, "mRotation=ROTATION_90\n");
  // Puts the new rotation into the cache first. The next call does not wait, so it would otherwise
  // compare the tree with the old probed rotation, 0, and hand it out.
  ASSERT_EQ(Orientation(adb_.path(), serial, true).rotation, 1);
  LiveView stale = LiveTree(adb_.path(), serial, false);
  EXPECT_FALSE(stale.tree);
  EXPECT_EQ(stale.rotation, 1);

  // A refresh started before the device turned may still bring the old
  // tree; waiting reads again until the tree matches.
  adb_.Answer(serial, kDirect, Xml(1, "Sideways"));
  LiveView turned;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    turned = LiveTree(adb_.path(), serial, true);
    return turned.tree.has_value();
  }));
  EXPECT_EQ(turned.tree->rotation, 1);
  EXPECT_EQ(turned.tree->nodes[0].text, "Sideways");
  EXPECT_EQ(turned.rotation, 1);
}

TEST_F(ViewTreeTest, AFailedRefreshKeepsThePreviousTree) {
  const std::string serial = "keeps";
  adb_.Answer(serial, kDirect, Xml(0, "Kept"));
  adb_.Answer(serial, kWmSize, "Physical size: 1080x2400\n");
  adb_.Answer(serial, kRotation, "mRotation=0\n");
  ASSERT_TRUE(LiveTree(adb_.path(), serial, true).tree);

  // Dumps fail from now on, and the display says it turned: the tree is
  // marked stale and its refresh fails.
  adb_.Answer(serial, kDirect, "ERROR: null root node\n", 1);
  adb_.Answer(serial, kToFile, "", 1);
  adb_.Answer(serial, kRotation, "mRotation=1\n");
  EXPECT_FALSE(LiveTree(adb_.path(), serial, true).tree);
  // Counted after a call that waited for its refresh, so any further dump belongs to the refresh
  // that CachedTree starts next.
  const int dumps = adb_.Count("uiautomator dump");
  // The failed refresh left the tree's time at the stale mark, so this call starts another one.
  std::optional<Tree> kept = CachedTree(adb_.path(), serial);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->nodes[0].text, "Kept");
  // Without a server the stale tree comes back at once, its refresh
  // running on behind it.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return adb_.Count("uiautomator dump") > dumps; }));
}

// Covers an adb that runs without giving a dump and one that cannot be run at all. Both calls
// return only because a failed refresh fires its signal too.
TEST_F(ViewTreeTest, NoTreeWhenNoDumpEverWorked) {
  EXPECT_EQ(CachedTree(adb_.path(), "never"), std::nullopt);
  EXPECT_EQ(CachedTree("/no/such/adb", "never2"), std::nullopt);
}

}  // namespace
}  // namespace kst::integrations::lib
