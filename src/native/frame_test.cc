/*
 * Drives the frame writer and reader with a fake input that sets how many bytes a read may give
 * and whether the input ends or fails. The fake also counts its reads and keeps the largest buffer
 * it was handed, so the tests can check the cost of reading as well as the bodies and the reason
 * for stopping.
 */
#include "native/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/announced_read.h"

namespace kst::native {
namespace {

// Hands out `input` at most `chunk` bytes per read, then ends or fails.
class ChunkReader : public hubclient::Reader {
 public:
  ChunkReader(std::string input, size_t chunk, bool fail_at_end = false)
      : input_(std::move(input)), chunk_(chunk), fail_at_end_(fail_at_end) {}

  Result<size_t> Read(std::span<char> buffer) override {
    ++reads;
    largest_ask = std::max(largest_ask, buffer.size());
    // The failure comes only after the whole input has been handed out. Without the flag the same
    // point gives 0 bytes, which the frame reader takes as the end of input.
    if (at_ == input_.size() && fail_at_end_) {
      return std::unexpected(hubclient::SystemFailure("read", EIO));
    }
    const size_t n = std::min({chunk_, buffer.size(), input_.size() - at_});
    input_.copy(buffer.data(), n, at_);
    at_ += n;
    return n;
  }

  int reads = 0;
  size_t largest_ask = 0;  // the largest buffer a read was handed

 private:
  std::string input_;
  size_t chunk_;
  bool fail_at_end_;
  size_t at_ = 0;
};

// A frame header announcing `length` bytes.
std::string Header(uint32_t length) {
  std::string header;
  for (int shift = 0; shift < 32; shift += 8) {
    header.push_back(static_cast<char>(length >> shift & 0xff));
  }
  return header;
}

TEST(FrameTest, LengthIsLittleEndian) {
  EXPECT_EQ(Frame(""), std::string("\0\0\0\0", 4));
  // The body is 17 bytes long, 0x11 in the lowest byte.
  EXPECT_EQ(Frame(R"({"type":"hub_up"})"),
            std::string("\x11\0\0\0", 4) + R"({"type":"hub_up"})");
  // Three different low bytes in the length make a wrong byte order show.
  const std::string big(0x010203, 'x');
  EXPECT_EQ(Frame(big).substr(0, 4), std::string("\x03\x02\x01\x00", 4));
  EXPECT_EQ(Frame(big).substr(4), big);
}

TEST(FrameTest, ReadsFramesHoweverTheInputIsCut) {
  const std::string large(3 << 20, 'L');  // larger than the buffer
  const std::vector<std::string> bodies = {"{\"a\":1}", "", "[1,2]", large,
                                           "\"\xc3\xa9\""};
  std::string input;
  for (const auto& b : bodies) input += Frame(b);
  // Reads of 1 and 3 bytes split the 4-byte header itself; a first read of 5 brings the header and
  // one byte of the body. With the input's full size, only the reader's own requests limit a read.
  for (size_t chunk :
       {size_t{1}, size_t{3}, size_t{5}, size_t{4096}, input.size()}) {
    ChunkReader in(input, chunk);
    FrameReader frames(in);
    for (const auto& want : bodies) {
      auto got = frames.Next();
      ASSERT_TRUE(got.has_value()) << "chunk " << chunk;
      EXPECT_EQ(*got, want) << "chunk " << chunk;
      EXPECT_GT(got->capacity(), got->size()) << "room for a line feed";
    }
    auto end = frames.Next();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), FrameEnd::kEndOfInput) << "chunk " << chunk;
  }
}

TEST(FrameTest, SmallFramesShareReads) {
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    input += Frame("{\"n\":" + std::to_string(i) + "}");
  }
  ChunkReader in(input, input.size());
  FrameReader frames(in);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(frames.Next().has_value());
  // A frame here takes at most 13 bytes, so all 1000 fit into the default 1 MiB buffer and a
  // single refill can serve them.
  EXPECT_LE(in.reads, 2);
}

TEST(FrameTest, HowTheInputStops) {
  struct Case {
    std::string name;
    std::string input;
    bool fail_at_end;
    FrameEnd want;
  };
  const Case cases[] = {
      {"nothing at all", "", false, FrameEnd::kEndOfInput},
      {"inside a header", std::string("\x05\x00", 2), false,
       FrameEnd::kCutShort},
      {"inside a body", Header(10) + "abc", false, FrameEnd::kCutShort},
      {"header over the limit", Header(kMaxFrame + 1), false,
       FrameEnd::kTooLarge},
      {"largest header", Header(0xffffffff) + "{}", false, FrameEnd::kTooLarge},
      {"read error between frames", "", true, FrameEnd::kReadFailed},
      {"read error inside a body", Header(10) + "abc", true,
       FrameEnd::kReadFailed},
  };
  for (const auto& c : cases) {
    // At two bytes a read, a whole header takes two reads, so the stops inside a body come after
    // several partial fills.
    ChunkReader in(c.input, 2, c.fail_at_end);
    FrameReader frames(in);
    auto got = frames.Next();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

TEST(FrameTest, RoomGrowsWithTheBody) {
  // A header announcing the largest frame and a few bytes: the reader asks
  // for no more than the first room before more has come.
  ChunkReader in(Header(kMaxFrame) + "{\"a\":", 1 << 30);
  // With a buffer of only 16 bytes, the rest of the body is read straight into the room made for
  // it, so `largest_ask` shows how much room that was.
  FrameReader frames(in, 16);
  auto got = frames.Next();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), FrameEnd::kCutShort);
  EXPECT_LE(in.largest_ask, kAnnouncedFirstRoom);
}

TEST(FrameTest, LimitIsInclusive) {
  const std::string body(kMaxFrame, 'x');
  // Exactly kMaxFrame bytes must pass; HowTheInputStops covers the refusal of one byte more.
  ChunkReader in(Header(kMaxFrame) + body, 1 << 20);
  FrameReader frames(in);
  auto got = frames.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kMaxFrame);
}

}  // namespace
}  // namespace kst::native
