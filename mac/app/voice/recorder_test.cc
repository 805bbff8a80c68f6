#include "mac/app/voice/recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "js/value.h"
#include "mac/app/shell/cli.h"
#include "mac/platform/clock.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               static_cast<uint8_t>(b[at + 1]) << 8);
}

double NowMs() {
  return static_cast<double>(std::chrono::duration_cast<milliseconds>(
                                 platform::Now().time_since_epoch())
                                 .count());
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(WAVTest, HeaderFields) {
  const std::string one = WAV::Encode(std::string("\x34\x12", 2), 16000, 1);
  ASSERT_EQ(one.size(), 46u);
  EXPECT_EQ(one.substr(0, 4), "RIFF");
  EXPECT_EQ(Le32(one, 4), 38u);
  EXPECT_EQ(one.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(one, 16), 16u);
  EXPECT_EQ(Le16(one, 20), 1);       // PCM
  EXPECT_EQ(Le16(one, 22), 1);       // channels
  EXPECT_EQ(Le32(one, 24), 16000u);  // rate
  EXPECT_EQ(Le32(one, 28), 32000u);  // bytes per second
  EXPECT_EQ(Le16(one, 32), 2);       // block align
  EXPECT_EQ(Le16(one, 34), 16);      // bits
  EXPECT_EQ(one.substr(36, 4), "data");
  EXPECT_EQ(Le32(one, 40), 2u);
  EXPECT_EQ(one.substr(44), std::string("\x34\x12", 2));

  const std::string stereo = WAV::Encode("", 44100, 2);
  ASSERT_EQ(stereo.size(), 44u);
  EXPECT_EQ(Le32(stereo, 4), 36u);
  EXPECT_EQ(Le32(stereo, 28), 176400u);
  EXPECT_EQ(Le16(stereo, 32), 4);
  EXPECT_EQ(Le32(stereo, 40), 0u);
}

TEST(RecorderLevelsTest, QuartersInDecibels) {
  auto constant = [](size_t n, int16_t v) {
    return std::vector<int16_t>(n, v);
  };
  std::vector<int16_t> square(1024);
  for (size_t i = 0; i < square.size(); ++i) {
    square[i] = i % 2 ? 32767 : -32768;
  }
  // -30 dBFS sits halfway between the floor (-50) and the top (-10).
  const auto minus30 =
      static_cast<int16_t>(std::lround(32768 * std::pow(10, -1.5)));
  // Loud first quarter, silent rest.
  std::vector<int16_t> first(400, 0);
  for (size_t i = 0; i < 100; ++i) first[i] = i % 2 ? 32767 : -32768;
  // 10 frames: quarters of 2, the last one taking the remaining 4.
  std::vector<int16_t> ten(10, 0);
  ten[9] = 3277;  // -20 dBFS alone, -26 dBFS over its band of four

  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    std::array<float, 4> want;
  } cases[] = {
      {"silence", constant(1024, 0), {0, 0, 0, 0}},
      {"full-scale square", square, {1, 1, 1, 1}},
      {"-30 dBFS", constant(1024, minus30), {0.5f, 0.5f, 0.5f, 0.5f}},
      {"loud first quarter", first, {1, 0, 0, 0}},
      {"remainder in the last band", ten, {0, 0, 0, 0.5995f}},
      {"one frame", {32767}, {1, 0, 0, 0}},
      {"three frames", {32767, 32767, 32767}, {1, 1, 1, 0}},
      {"no frames", {}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto got = Recorder::Levels(c.samples);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(got[i], c.want[i], 0.001) << c.name << " band " << i;
    }
  }
}

// Real speech, made into the shape a Mac's microphone gives: 48 kHz
// stereo.
class RecorderTest : public ::testing::Test {
 protected:
  ~RecorderTest() override { headless::SetWorld(headless::World{}); }

  static std::string SpeechClip(const testkit::TempDir& tmp) {
    const std::string voice = tmp.Sub("voice.wav"), clip = tmp.Sub("clip.wav");
    // espeak-ng opens the sound system even when it writes a file, which
    // leaves a note under XDG_CONFIG_HOME: the folder here keeps it out of
    // the tester's.
    const std::string own =
        "HOME='" + tmp.path() + "' XDG_CONFIG_HOME='" + tmp.path() + "' ";
    const std::string make = own + "espeak-ng -w '" + voice +
                             "' 'Place the order button lower.' && " + own +
                             "sox '" + voice + "' -r 48000 -c 2 -b 16 '" +
                             clip + "'";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    return clip;
  }

  static void Use(const js::Value& audio) {
    headless::World world;
    world.audio = audio;
    headless::SetWorld(std::move(world));
  }

  static bool Start(Recorder& r) {
    std::optional<bool> result;
    r.Start([&](bool ok) { result = ok; });
    EXPECT_TRUE(headless::RunMainUntil([&] { return result.has_value(); },
                                       milliseconds(60000)));
    return result.value_or(false);
  }

  static std::pair<std::string, double> Stop(Recorder& r) {
    std::optional<std::pair<std::string, double>> result;
    r.Stop([&](std::string wav, double at) {
      result.emplace(std::move(wav), at);
    });
    EXPECT_TRUE(headless::RunMainUntil([&] { return result.has_value(); },
                                       milliseconds(60000)));
    return result.value_or(std::pair<std::string, double>{});
  }

  // Serves the main queue until the recorder hears something.
  static bool HearsSound(Recorder& r) {
    return headless::RunMainUntil(
        [&] {
          auto b = r.Bands();
          return b[0] + b[1] + b[2] + b[3] > 0;
        },
        milliseconds(60000));
  }

  // Serves the main queue until samples arrive (the levels of an earlier
  // recording linger until the first buffer).
  static bool Collects(Recorder& r) {
    return headless::RunMainUntil([&] { return r.Collected() > 0; },
                                  milliseconds(60000));
  }

  testkit::TempDir tmp_;
};

TEST_F(RecorderTest, RecordsSpeechAs16kMono16BitWav) {
  const std::string clip = SpeechClip(tmp_);
  Use(js::NewObject("file", clip));
  auto recorder = Recorder::Make();
  const double before = NowMs();
  ASSERT_TRUE(Start(*recorder));
  ASSERT_TRUE(HearsSound(*recorder));
  auto [wav, started_at] = Stop(*recorder);
  const double after = NowMs();

  // The first buffer's sample was captured about when the start was made,
  // never after the tap saw it.
  EXPECT_GE(started_at, before - 100);
  EXPECT_LE(started_at, after);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
  EXPECT_EQ(wav.size() % 2, 0u);

  const std::string path = tmp_.Write("out.wav", wav);
  const std::string info = Output("sox --i '" + path + "' 2>&1");
  EXPECT_NE(info.find("Sample Rate    : 16000"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
  EXPECT_NE(info.find("Precision      : 16-bit"), std::string::npos) << info;

  // Levels drop back to zero once the recording is over.
  EXPECT_EQ(recorder->Bands(), (std::array<float, 4>{0, 0, 0, 0}));
}

TEST_F(RecorderTest, AWholeClipKeepsItsLengthAndLoudness) {
  // Half a second of a 440 Hz tone at 48 kHz stereo, then silence that
  // the clip's end gives: 8000 samples at 16 kHz, about -9 dBFS.
  const std::string tone = tmp_.Sub("tone.wav");
  const std::string make =
      "sox -n -r 48000 -c 2 -b 16 '" + tone + "' synth 0.5 sine 440 vol 0.5";
  ASSERT_EQ(std::system(make.c_str()), 0);
  Use(js::NewObject("file", tone));
  auto recorder = Recorder::Make();
  ASSERT_TRUE(Start(*recorder));
  ASSERT_TRUE(HearsSound(*recorder));
  // -9 dBFS sine (rms 0.354): level (20 log10 0.354 + 50) / 40 = 0.99.
  EXPECT_GT(recorder->Bands()[1], 0.9f);
  // Nearly all of the clip's 8000 samples arrive (the resampler keeps a
  // few back).
  ASSERT_TRUE(headless::RunMainUntil(
      [&] { return recorder->Collected() >= 2 * 7000; }, milliseconds(60000)));
  std::string wav;
  wav = Stop(*recorder).first;
  const size_t samples = (wav.size() - 44) / 2;
  EXPECT_GT(samples, 7000u);
  EXPECT_LE(samples, 8000u);
}

TEST_F(RecorderTest, StopBeforeAnyBufferGivesTheBareHeader) {
  // At 100 Hz the first 1024-frame buffer is ten seconds away.
  const std::string slow = tmp_.Sub("slow.wav");
  ASSERT_EQ(
      std::system(
          ("sox -n -r 100 -c 1 -b 16 '" + slow + "' synth 20 sine 10").c_str()),
      0);
  Use(js::NewObject("file", slow));
  auto recorder = Recorder::Make();
  const double before = NowMs();
  ASSERT_TRUE(Start(*recorder));
  const double after = NowMs();
  auto [wav, started_at] = Stop(*recorder);
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(Le32(wav, 40), 0u);
  EXPECT_GE(started_at, before);
  EXPECT_LE(started_at, after);
}

TEST_F(RecorderTest, StartFailsWithoutAUsableMicrophone) {
  const std::string clip = tmp_.Sub("c.wav");
  ASSERT_EQ(std::system(
                ("sox -n -r 48000 -c 2 -b 16 '" + clip + "' synth 0.1 sine 440")
                    .c_str()),
            0);
  struct Case {
    const char* name;
    js::Value audio;
  } cases[] = {
      {"not authorized", js::NewObject("file", clip, "authorized", false)},
      {"no input", js::NewObject()},
      {"unreadable input", js::NewObject("file", tmp_.Sub("missing.wav"))},
      {"engine does not start",
       js::NewObject("file", clip, "startError", "device busy")},
  };
  for (const Case& c : cases) {
    Use(c.audio);
    auto recorder = Recorder::Make();
    EXPECT_FALSE(Start(*recorder)) << c.name;
    auto [wav, at] = Stop(*recorder);
    EXPECT_EQ(wav.size(), 44u) << c.name;
    EXPECT_EQ(recorder->Bands(), (std::array<float, 4>{0, 0, 0, 0})) << c.name;
  }
  // What went wrong is in the test's own home, never the user's.
  const std::string home = CLI::ProcessHome();
  EXPECT_TRUE(home.starts_with("/tmp/kst-")) << home;
  EXPECT_NE(ReadFile(home + "/mac.log")
                .value_or("")
                .find("microphone didn't start: device busy"),
            std::string::npos);
}

TEST_F(RecorderTest, DeviceChangeDuringARecordingEndsItsSamples) {
  const std::string clip = SpeechClip(tmp_);
  Use(js::NewObject("file", clip));
  auto recorder = Recorder::Make();
  ASSERT_TRUE(Start(*recorder));
  ASSERT_TRUE(Collects(*recorder));
  headless::Driver::Shared().Feed(js::NewObject("type", "audioDeviceChange"));
  recorder->Drain();
  // No engine now: what was collected stays, and nothing more comes.
  auto first = Stop(*recorder).first;
  EXPECT_GT(first.size(), 44u);
  // The next recording builds afresh.
  ASSERT_TRUE(Start(*recorder));
  ASSERT_TRUE(Collects(*recorder));
  EXPECT_GT(Stop(*recorder).first.size(), 44u);

  // A change while idle rebuilds at once, and recording goes on working.
  headless::Driver::Shared().Feed(js::NewObject("type", "audioDeviceChange"));
  recorder->Drain();
  ASSERT_TRUE(Start(*recorder));
  ASSERT_TRUE(Collects(*recorder));
  EXPECT_GT(Stop(*recorder).first.size(), 44u);
}

}  // namespace
}  // namespace kst::mac
