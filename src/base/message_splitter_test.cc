#include "base/message_splitter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kst {
namespace {

// What a splitter gives for `pieces` fed in turn: each message, "!" and the
// error's text for each error, and after the last piece what it holds of
// an unfinished message as "rest: ...". On an error it passes over the
// long message when `skip` is set, and otherwise stops there.
std::vector<std::string> Split(MessageSplitter& splitter,
                               const std::vector<std::string>& pieces,
                               bool skip) {
  std::vector<std::string> got;
  for (const std::string& piece : pieces) {
    splitter.Feed(piece);
    for (;;) {
      Result<std::optional<std::string_view>> message = splitter.Next();
      if (!message) {
        got.push_back("!" + message.error().message());
        EXPECT_EQ(message.error().Find<MessageTooLong>()->limit,
                  splitter.max());
        if (!skip) return got;
        splitter.SkipLong();
        continue;
      }
      if (!*message) break;
      got.emplace_back(**message);
    }
  }
  if (!splitter.Rest().empty()) {
    got.push_back("rest: " + std::string(splitter.Rest()));
  }
  return got;
}

TEST(MessageSplitter, CutsMessagesHoweverThePiecesFall) {
  struct Row {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
    char delimiter = '\n';
    bool skip = false;
  };
  // A bound of 4 bytes, the delimiter not counted.
  const Row rows[] = {
      {"a message split across reads", {"ab", "c", "d\n"}, {"abcd"}},
      {"several messages in one read",
       {"a\nbb\n\nc\r\n"},
       {"a", "bb", "", "c\r"}},
      {"the delimiter at a read boundary", {"abc", "\nd", "\n"}, {"abc", "d"}},
      {"the delimiter alone in a read", {"ab", "\n", "\n"}, {"ab", ""}},
      {"exactly the bound, in one read", {"abcd\n1\n"}, {"abcd", "1"}},
      {"exactly the bound, over reads", {"ab", "cd", "\n1\n"}, {"abcd", "1"}},
      {"one over the bound, in one read",
       {"abcde\n1\n"},
       {"!a line passed 4 bytes"}},
      {"one over the bound, over reads",
       {"abc", "de", "\n1\n"},
       {"!a line passed 4 bytes"}},
      {"one over, passed over to the next message",
       {"1\nabcde\n2\n"},
       {"1", "!a line passed 4 bytes", "2"},
       '\n',
       true},
      {"one over, passed over as the rest of it comes",
       {"abcde", "fgh", "ij\n2", "\n"},
       {"!a line passed 4 bytes", "2"},
       '\n',
       true},
      {"the end of the stream inside a message",
       {"1\n2", "3"},
       {"1", "rest: 23"}},
      {"NUL-terminated, a line feed inside",
       {std::string("{\n}\0a", 5), std::string("b\0", 2)},
       {"{\n}", "ab"},
       '\0'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MessageSplitter splitter(
        {.delimiter = row.delimiter, .max = 4, .noun = "line"});
    EXPECT_EQ(Split(splitter, row.pieces, row.skip), row.want);
  }
}

TEST(MessageSplitter, AnErrorStaysUntilAReset) {
  MessageSplitter splitter({.max = 4});
  EXPECT_EQ(Split(splitter, {"0123", "4"}, false),
            std::vector<std::string>{"!a message passed 4 bytes"});
  // Later pieces, their messages included, give the error again.
  EXPECT_EQ(Split(splitter, {"\n5\n"}, false),
            std::vector<std::string>{"!a message passed 4 bytes"});
  splitter.Reset();
  EXPECT_EQ(Split(splitter, {"5\n"}, false), std::vector<std::string>{"5"});
}

TEST(MessageSplitter, SearchesEachByteOnce) {
  // One message of 8 MiB in the 4 KiB reads a pipe gives, then a short
  // one: each byte is looked at once, not again after every read.
  MessageSplitter splitter({.max = size_t{16} << 20});
  const std::string piece(4096, 'x');
  const size_t pieces = 2048;
  for (size_t i = 0; i < pieces; ++i) {
    splitter.Feed(piece);
    Result<std::optional<std::string_view>> none = splitter.Next();
    ASSERT_TRUE(none && !*none);
  }
  splitter.Feed("\n1\n2");
  Result<std::optional<std::string_view>> message = splitter.Next();
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->size(), pieces * piece.size());
  EXPECT_EQ(splitter.searched(), pieces * piece.size() + 1);
  // What is left of the piece waits, unsearched, for the next call.
  EXPECT_EQ(splitter.Unread(), "1\n2");
  message = splitter.Next();
  ASSERT_TRUE(message && *message);
  EXPECT_EQ(**message, "1");
  EXPECT_EQ(splitter.Unread(), "2");
  message = splitter.Next();
  ASSERT_TRUE(message && !*message);
  EXPECT_EQ(splitter.Rest(), "2");
  EXPECT_EQ(splitter.searched(), pieces * piece.size() + 4);
}

}  // namespace
}  // namespace kst
