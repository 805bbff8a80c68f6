#include "base/announced_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kst {
namespace {

TEST(ReadAnnouncedTest, RoomDoublesWithWhatHasCome) {
  constexpr size_t k = kAnnouncedFirstRoom;
  struct Case {
    std::string name;
    size_t before;  // bytes already in the buffer
    uint64_t length;
    size_t spare;
    std::vector<size_t> want_asks;
  };
  const Case cases[] = {
      {"nothing announced", 0, 0, 0, {}},
      {"one byte", 0, 1, 1, {1}},
      {"the first room", 0, k, 0, {k}},
      {"one past it", 0, k + 1, 1, {k, 1}},
      {"doubling", 0, 5 * k, 1, {k, k, 2 * k, k}},
      // A message that continues one already under way grows with all of
      // it, not only with its own part.
      {"after earlier bytes", 3 * k, 5 * k, 0, {3 * k, 2 * k}},
  };
  for (const Case& c : cases) {
    std::string into(c.before, 'a');
    std::vector<size_t> asks;
    char next = 'b';
    const bool ok = ReadAnnounced(
        into, c.length,
        [&](std::span<char> room) {
          asks.push_back(room.size());
          for (char& ch : room) ch = next;
          ++next;
          return true;
        },
        c.spare);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(asks, c.want_asks) << c.name;
    ASSERT_EQ(into.size(), c.before + c.length) << c.name;
    EXPECT_GE(into.capacity(), into.size() + c.spare) << c.name;
    // Each step's bytes land after the last, none lost or overwritten.
    size_t at = c.before;
    for (size_t i = 0; i < asks.size(); ++i) {
      EXPECT_EQ(into.substr(at, asks[i]),
                std::string(asks[i], static_cast<char>('b' + i)))
          << c.name << " step " << i;
      at += asks[i];
    }
    EXPECT_EQ(into.substr(0, c.before), std::string(c.before, 'a')) << c.name;
  }
}

TEST(ReadAnnouncedTest, StopsAtTheFirstFailedRead) {
  // A peer that announces the most and sends a little: the first failure
  // ends the read, and no more than the first room was set aside for it.
  std::string into;
  int reads = 0;
  EXPECT_FALSE(ReadAnnounced(into, uint64_t{1} << 32, [&](std::span<char>) {
    ++reads;
    return false;
  }));
  EXPECT_EQ(reads, 1);
  EXPECT_LE(into.capacity(), 2 * kAnnouncedFirstRoom);
}

}  // namespace
}  // namespace kst
