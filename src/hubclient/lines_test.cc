#include "hubclient/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "js/json.h"

namespace kst::hubclient {
namespace {

// Hands out `input` in pieces of at most `piece` bytes, then end of input
// or, when `fail` is set, a read error.
class PieceReader : public Reader {
 public:
  PieceReader(std::string input, size_t piece, bool fail = false)
      : input_(std::move(input)), piece_(piece), fail_(fail) {}

  int reads = 0;

  Result<size_t> Read(std::span<char> buffer) override {
    ++reads;
    if (at_ == input_.size()) {
      if (fail_) return Fail("read: connection reset by peer");
      return size_t{0};
    }
    const size_t n = std::min({piece_, buffer.size(), input_.size() - at_});
    std::copy_n(input_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string input_;
  size_t piece_;
  bool fail_;
  size_t at_ = 0;
};

// Each delivered line as "<line bytes> => <value as JSON>".
std::vector<std::string> Collect(Reader& reader, Status* status = nullptr) {
  std::vector<std::string> got;
  Status s = Lines(reader, [&](std::string_view line, const js::Value& v) {
    got.push_back(std::string(line) + " => " + js::Stringify(v));
  });
  if (status) *status = s;
  return got;
}

TEST(Lines, SplitsParsesAndDrops) {
  const std::string input =
      "{\"id\":1,\"op\":\"status\"}\n"
      "\n"
      "not json\n"
      "  [1, 2] \r\n"
      "7\n"
      "{\"half\":";
  const std::vector<std::string> want = {
      "{\"id\":1,\"op\":\"status\"} => {\"id\":1,\"op\":\"status\"}",
      "  [1, 2] \r => [1,2]",
      "7 => 7",
  };
  for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}}) {
    PieceReader reader(input, piece);
    Status status;
    EXPECT_EQ(Collect(reader, &status), want) << "pieces of " << piece;
    EXPECT_TRUE(status.has_value());
  }
}

TEST(Lines, LinesLongerThanTheBuffer) {
  const std::string big(3 * kLinesBuffer + 17, 'x');
  const std::string input = "\"" + big + "\"\n1\n";
  PieceReader reader(input, kLinesBuffer);
  const std::vector<std::string> got = Collect(reader);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 2 * (big.size() + 2) + 4);
  EXPECT_EQ(got[1], "1 => 1");
}

TEST(Lines, ReadsThroughTheBufferItIsGiven) {
  // Records the largest read it was asked for.
  class Recording : public PieceReader {
   public:
    using PieceReader::PieceReader;
    Result<size_t> Read(std::span<char> buffer) override {
      largest = std::max(largest, buffer.size());
      return PieceReader::Read(buffer);
    }
    size_t largest = 0;
  };
  const std::string big(100, 'x');
  Recording reader("\"" + big + "\"\n1\n", 4096);
  std::vector<std::string> got;
  Status status = Lines(
      reader,
      [&](std::string_view line, const js::Value&) { got.emplace_back(line); },
      16);
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"\"" + big + "\"", "1"}));
  EXPECT_EQ(reader.largest, 16u);
}

TEST(Lines, ReturnsTheReadError) {
  PieceReader reader("1\n2", 64, /*fail=*/true);
  Status status;
  EXPECT_EQ(Collect(reader, &status), std::vector<std::string>{"1 => 1"});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "read: connection reset by peer");
}

TEST(LineReader, HandsOutOneLineAtATimeFromWhatItReadAhead) {
  PieceReader reader("1\nnot json\n[2]\n\"long line\"\n3", 12);
  LineReader lines(reader, 12);
  std::vector<std::string> got;
  std::vector<int> reads;  // reads made by the time each line came
  for (;;) {
    Result<std::optional<Line>> line = lines.Next();
    ASSERT_TRUE(line.has_value());
    if (!*line) break;
    got.push_back(std::string((*line)->text) + " => " +
                  js::Stringify((*line)->message));
    reads.push_back(reader.reads);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1 => 1", "[2] => [2]",
                                           "\"long line\" => \"long line\""}));
  // Reads of 12 bytes: "1\nnot json\n[", "2]\n\"long lin", "e\"\n3", then
  // the end; the last piece has no line feed.
  EXPECT_EQ(reads, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(reader.reads, 4);
}

TEST(LineReader, ALineLongerThanTheBoundEndsTheReading) {
  struct Row {
    std::string name;
    std::string input;
    size_t buffer;
    std::vector<std::string> lines;  // handed out before the end
    bool cut;                        // ends with the MessageTooLong error
  };
  // A bound of 8 bytes, the line feed not counted.
  const Row rows[] = {
      {"exactly the bound", "\"123456\"\n1\n", 4, {"\"123456\"", "1"}, false},
      {"one more, in one read", "\"1234567\"\n1\n", 64, {}, true},
      {"one more, over many reads", "\"1234567\"\n1\n", 3, {}, true},
      {"no line feed at all", "1\n" + std::string(100, 'x'), 4, {"1"}, true},
      {"a short last piece is only dropped", "1\n\"12", 4, {"1"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PieceReader reader(row.input, row.buffer);
    LineReader lines(reader, row.buffer, 8);
    std::vector<std::string> got;
    Result<std::optional<Line>> line;
    while ((line = lines.Next()) && *line) got.emplace_back((*line)->text);
    EXPECT_EQ(got, row.lines);
    ASSERT_EQ(!line.has_value(), row.cut);
    if (row.cut) {
      ASSERT_NE(line.error().Find<MessageTooLong>(), nullptr);
      EXPECT_EQ(line.error().Find<MessageTooLong>()->limit, 8u);
      EXPECT_EQ(line.error().message(), "a line passed 8 bytes");
      // It stays ended, and reads no further.
      const int reads = reader.reads;
      EXPECT_FALSE(lines.Next().has_value());
      EXPECT_EQ(reader.reads, reads);
    }
  }
}

TEST(LineReader, TextLinesAndTheLastPiece) {
  struct Row {
    std::string name;
    std::string input;
    std::vector<std::string> lines;
    std::string last;  // the piece after the last line feed
  };
  const Row rows[] = {
      {"any text, empty lines too",
       "dump\n\nnot json\r\n<<end>>\n",
       {"dump", "", "not json\r", "<<end>>"},
       ""},
      {"a last piece without a line feed",
       "ready\n<hierarchy",
       {"ready"},
       "<hierarchy"},
      {"nothing at all", "", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
      PieceReader reader(row.input, piece);
      LineReader lines(reader, 4);
      std::vector<std::string> got;
      Result<std::optional<std::string_view>> line;
      while ((line = lines.NextText()) && *line) got.emplace_back(**line);
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(got, row.lines) << "pieces of " << piece;
      EXPECT_EQ(lines.LastPiece(), row.last) << "pieces of " << piece;
      // The end stays the end, without another read.
      const int reads = reader.reads;
      line = lines.NextText();
      EXPECT_TRUE(line && !*line);
      EXPECT_EQ(reader.reads, reads);
    }
  }
}

TEST(LineReader, ALongLineInSmallReadsIsSearchedOnce) {
  // One line of 8 MiB without a line feed until its end, as a device's
  // server may send a big tree, in the 4 KiB reads a pipe gives: each byte
  // is looked at once, not again after every read.
  const std::string big(size_t{8} << 20, 'x');
  const std::string input = big + "\n1\n";
  PieceReader reader(input, 4096);
  LineReader lines(reader, 4096);
  Result<std::optional<std::string_view>> line = lines.NextText();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->size(), big.size());
  EXPECT_EQ(lines.searched(), big.size() + 1);
  line = lines.NextText();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "1");
  EXPECT_EQ(lines.searched(), input.size());
}

TEST(Lines, StopAtTheSharedBoundWithoutKeepingMore) {
  // Endless input without a line feed, as a hostile peer sends it.
  class Endless : public Reader {
   public:
    Result<size_t> Read(std::span<char> buffer) override {
      std::fill(buffer.begin(), buffer.end(), 'x');
      given += buffer.size();
      return buffer.size();
    }
    size_t given = 0;
  };
  Endless reader;
  int lines = 0;
  Status status =
      Lines(reader, [&](std::string_view, const js::Value&) { ++lines; });
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().Find<MessageTooLong>(), nullptr);
  EXPECT_EQ(status.error().message(), "a line passed 67108864 bytes");
  EXPECT_EQ(lines, 0);
  // It stopped within one buffer of the bound.
  EXPECT_GT(reader.given, kMaxLine);
  EXPECT_LE(reader.given, kMaxLine + kLinesBuffer);
}

}  // namespace
}  // namespace kst::hubclient
