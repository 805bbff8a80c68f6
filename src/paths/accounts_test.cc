#include "paths/accounts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace kst::paths {
namespace {

// A lookup stands in for the C library's: the entry fits once the buffer
// holds `need` bytes (never, when 0), and is then answered with `answer`.
TEST(LookUpAccountTest, GrowsWhileAnEntryDoesNotFitAndTellsNoneFromFailure) {
  struct Case {
    std::string name;
    size_t need;
    int answer;
    bool entry;        // whether the answer comes with an entry
    std::string want;  // "found", "none", or the error
    size_t want_room;
  };
  const Case cases[] = {
      {"fits at once", 100, 0, true, "found", kAccountEntryStart},
      {"past the first room", 100 << 10, 0, true, "found", 128 << 10},
      {"none", 100, 0, false, "none", kAccountEntryStart},
      {"the end of an enumeration", 100, ENOENT, false, "none",
       kAccountEntryStart},
      {"a name service that fails", 100, EIO, false,
       "lookup: Input/output error", kAccountEntryStart},
      {"past the most one entry may take", 0, 0, false,
       "lookup: an entry larger than 16 MiB", kAccountEntryMost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer;
    int calls = 0;
    int value = 7;
    const Result<int*> got = LookUpAccount<int>(
        "lookup", buffer, [&](char*, size_t size, int** out) {
          ++calls;
          *out = nullptr;
          if (c.need == 0 || size < c.need) return ERANGE;
          if (c.entry) *out = &value;
          return c.answer;
        });
    const std::string seen = !got              ? got.error().message()
                             : *got == nullptr ? "none"
                             : *got == &value  ? "found"
                                               : "another";
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(buffer.size(), c.want_room);
    EXPECT_GE(calls, 1);
  }
}

TEST(AccountsTest, ReadTheMachinesDatabase) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string name = pw->pw_name;
  const gid_t gid = pw->pw_gid;
  const Result<std::optional<Account>> me = AccountOf(getuid());
  ASSERT_TRUE(me) << me.error().message();
  ASSERT_TRUE(me->has_value());
  EXPECT_EQ((*me)->name, name);
  EXPECT_EQ((*me)->gid, gid);
  const group* gr = getgrgid(gid);
  const Result<std::optional<std::string>> group_name = GroupNameOf(gid);
  ASSERT_TRUE(group_name);
  EXPECT_EQ(group_name->value_or("<none>"),
            gr != nullptr ? gr->gr_name : "<none>");
  // This user's primary group has this user among those whose primary
  // group it is.
  const Result<GroupMembers> members = MembersOf(gid);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_TRUE(std::ranges::any_of(members->primary, [&](const Account& a) {
    return a.uid == getuid() && a.name == name;
  }));
  EXPECT_TRUE(std::ranges::is_sorted(members->listed));
  // An id nobody has: no entry, no error.
  const Result<std::optional<Account>> nobody = AccountOf(48197);
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(nobody->has_value());
  // As refusals name them.
  EXPECT_EQ(NameAndUid(getuid()),
            name + " (uid " + std::to_string(getuid()) + ")");
  EXPECT_EQ(NameAndUid(0), "root (uid 0)");
  EXPECT_EQ(NameAndUid(48197), "uid 48197");
}

}  // namespace
}  // namespace kst::paths
