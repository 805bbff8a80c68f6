/*
 * Builds small WAV files byte by byte and checks the length read from them, then compares a speech
 * sample with the value SoxSeconds gives. The helpers nest: a chunk wraps a body, the fmt helper
 * fills such a chunk, and the RIFF helper puts the file header in front. Cases can therefore
 * reorder, cut or misstate chunks freely.
 */
#include "narrate/wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "narrate/test_speech.h"

namespace kst::narrate {
namespace {

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The size field is passed apart from the body, so that a case can announce more bytes than it
// supplies. No pad byte is added.
std::string Chunk(std::string_view id, std::string_view body,
                  uint32_t size_field) {
  return std::string(id) + U32(size_field) + std::string(body);
}

std::string Fmt(uint32_t byte_rate) {
  // PCM, mono, 16 kHz, then the byte rate, block align and bits.
  const std::string body = std::string("\x01\x00\x01\x00", 4) + U32(16000) +
                           U32(byte_rate) + std::string("\x02\x00\x10\x00", 4);
  return Chunk("fmt ", body, 16);
}

std::string Riff(const std::string& chunks) {
  // The RIFF size counts the WAVE tag as well as the chunks, hence the 4.
  return "RIFF" + U32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" +
         chunks;
}

TEST(WavTest, MeasuresTheDataChunk) {
  const std::string audio(48000, '\0');
  // The body has 3 bytes, so the pad byte is added by hand while the size field stays 3.
  const std::string odd = Chunk("LIST", "abc", 3) + std::string(1, '\0');
  struct Case {
    const char* name;
    std::string data;
    std::optional<double> want;
  };
  // At 32000 bytes a second, 48000 bytes last 1.5 s and the 20000 left in the cut file 0.625 s. In
  // the last case the fmt chunk starts at byte 44 and its byte rate at 60, past the end at 54.
  const Case cases[] = {
      {"16 kHz mono 16-bit", Riff(Fmt(32000) + Chunk("data", audio, 48000)),
       1.5},
      {"cut short: only what follows the header counts",
       Riff(Fmt(32000) + Chunk("data", audio.substr(0, 20000), 48000)), 0.625},
      {"an odd chunk is padded by one byte",
       Riff(Fmt(32000) + odd + Chunk("data", audio, 48000)), 1.5},
      {"data before fmt", Riff(Chunk("data", audio, 48000) + Fmt(32000)),
       std::nullopt},
      {"a byte rate of 0", Riff(Fmt(0) + Chunk("data", audio, 48000)),
       std::nullopt},
      {"no data chunk", Riff(Fmt(32000) + Chunk("LIST", audio, 48000)),
       std::nullopt},
      {"a chunk size beyond the file ends the walk",
       Riff(Fmt(32000) + Chunk("junk", "", 0xFFFFFFFF) +
            Chunk("data", audio, 48000)),
       std::nullopt},
      {"not RIFF",
       "RIFX" + Riff(Fmt(32000) + Chunk("data", audio, 48000)).substr(4),
       std::nullopt},
      {"not WAVE",
       Riff(Fmt(32000) + Chunk("data", audio, 48000)).replace(8, 4, "AVI "),
       std::nullopt},
      {"43 bytes", Riff(Fmt(32000) + Chunk("data", audio, 48000)).substr(0, 43),
       std::nullopt},
      {"44 bytes: an empty data chunk", Riff(Fmt(32000) + Chunk("data", "", 0)),
       0.0},
      {"a fmt chunk cut before its byte rate",
       Riff(Chunk("LIST", std::string(24, 'x'), 24) + Fmt(32000)).substr(0, 54),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WavSeconds(c.data), c.want) << c.name;
  }
}

TEST(WavTest, AgreesWithSoxOnRealSpeech) {
  const std::string wav = Speech("make the button bigger");
  const std::optional<double> seconds = WavSeconds(wav);
  ASSERT_TRUE(seconds);
  EXPECT_GT(*seconds, 0.5);
  EXPECT_NEAR(*seconds, SoxSeconds(wav), 0.001);
}

}  // namespace
}  // namespace kst::narrate
