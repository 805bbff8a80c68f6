#include "mac/platform/audio.h"

#include <gtest/gtest.h>

#include <future>

#include "mac/platform/headless/world.h"

namespace kst::mac::platform {
namespace {

// The user answers the microphone's question once: every pointer move or
// permission event makes a new world, and the answer outlives them all.
TEST(HeadlessAudioTest, TheAnswerHoldsForTheProcessAcrossNewWorlds) {
  auto never_asked = headless::ParseWorld(R"({"audio": {"asked": false}})");
  ASSERT_TRUE(never_asked) << never_asked.error().message();
  headless::SetWorld(*never_asked);
  EXPECT_EQ(AudioAuthorization(), AudioAuth::kNotDetermined);

  std::promise<bool> answered;
  RequestAudioAccess([&](bool granted) { answered.set_value(granted); });
  EXPECT_TRUE(answered.get_future().get());
  EXPECT_EQ(AudioAuthorization(), AudioAuth::kAuthorized);

  // The pointer moved: a new world, the same user.
  auto moved = headless::ParseWorld(
      R"({"audio": {"asked": false}, "pointer": {"x": 5, "y": 5}})");
  ASSERT_TRUE(moved);
  headless::SetWorld(*moved);
  EXPECT_EQ(AudioAuthorization(), AudioAuth::kAuthorized);
  EXPECT_TRUE(AudioAuthorized());

  // A refusal the world states still counts once asked.
  auto refused = headless::ParseWorld(
      R"({"audio": {"asked": false, "authorized": false}})");
  ASSERT_TRUE(refused);
  headless::SetWorld(*refused);
  EXPECT_EQ(AudioAuthorization(), AudioAuth::kDenied);
  headless::SetWorld(headless::World{});
}

}  // namespace
}  // namespace kst::mac::platform
