/*
 * Tests the record's life on disk: cleaning codes, reading good and bad files, the first store,
 * later marks, and several processes storing at once. The fixture points the program at a home
 * directory that does not exist yet, so a test either lets Store make it or writes a file there
 * first. Results are checked both through Read and by looking at the files themselves.
 */
#include "ref/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::ref {
namespace {

// A fresh home directory (one level down, so that making it is tested).
class RefTest : public ::testing::Test {
 protected:
  // Must be declared before home_, whose initializer uses it.
  testkit::TempDir tmp_;
  testkit::ScopedEnv home_{"KESTRINE_HOME", tmp_.Sub("home")};
};

TEST(CleanCode, TrimsLowersAndValidates) {
  // The lengths sit on the edges of the accepted 2 to 48: one character fails, 48 pass and 49
  // fail.
  const std::pair<std::string, std::string> cases[] = {
      {" Launch-2024 \n", "launch-2024"},
      {"\u00a0ab\u2003", "ab"},  // JavaScript white space
      {"a", ""},
      {std::string(48, 'x'), std::string(48, 'x')},
      {std::string(49, 'x'), ""},
      {"has_underscore", ""},
      {"has space", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(CleanCode(text), want) << text;
  }
}

TEST_F(RefTest, ReadsOnlyWellFormedRecords) {
  // Sixteen characters, the shortest id that is accepted.
  const std::string id = "0123456789abcdef";
  struct Case {
    std::string file;
    bool want;
    std::string want_code;
    double want_at;
    std::string want_sent;
  };
  // The refused ids fail for different reasons: "0123456789" has only 10 characters, while the one
  // ending in "!" has 17, a good length, but a character outside the set.
  const Case cases[] = {
      {R"({"code":"abc","at":5,"installId":")" + id +
           R"(","sent":{"install":7}})",
       true, "abc", 5, R"({"install":7})"},
      // The code is cleaned; at goes through Number; sent must be an object.
      {R"({"code":" ABC ","at":"12","installId":")" + id + R"(","sent":[1]})",
       true, "abc", 12, "{}"},
      {R"({"code":"abc","at":"soon","installId":")" + id + R"("})", true, "abc",
       0, "{}"},
      {R"({"code":"abc","at":-0,"installId":")" + id + R"("})", true, "abc", 0,
       "{}"},
      {R"({"code":"abc","installId":"0123456789"})", false, "", 0, ""},
      {R"({"code":"abc","installId":"0123456789abcdef!"})", false, "", 0, ""},
      {R"({"code":"a","installId":")" + id + R"("})", false, "", 0, ""},
      {R"({"code":7,"installId":")" + id + R"("})", false, "", 0, ""},
      {"not json", false, "", 0, ""},
      {"null", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    tmp_.Write("home/ref", c.file);
    std::optional<Stored> s = Read();
    ASSERT_EQ(s.has_value(), c.want);
    if (!s) continue;
    EXPECT_EQ(s->code, c.want_code);
    EXPECT_EQ(s->at, c.want_at);
    // 0 and -0 compare equal, so the check above would miss a negative zero.
    EXPECT_FALSE(std::signbit(s->at));
    EXPECT_EQ(s->install_id, id);
    EXPECT_EQ(js::Stringify(s->sent), c.want_sent);
  }
  std::filesystem::remove(RefFile());
  EXPECT_FALSE(Read());
}

TEST_F(RefTest, FirstStoredCodeStays) {
  std::optional<Stored> first = Store("  Friend-1 ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, "friend-1");
  // Sixteen random bytes at two hex digits each.
  EXPECT_EQ(first->install_id.size(), 32u);
  EXPECT_EQ(first->install_id.find_first_not_of("0123456789abcdef"),
            std::string::npos);

  Result<std::string> text = ReadFile(RefFile());
  ASSERT_TRUE(text);
  // Comparing the text, not parsed values, also fixes the order of the keys in the file.
  EXPECT_EQ(*text, js::Stringify(js::NewObject(
                       "code", "friend-1", "at", first->at, "installId",
                       first->install_id, "sent", js::NewObject())));
  struct stat st;
  ASSERT_EQ(stat(RefFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tmp_.Sub("home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::optional<Stored> second = Store("other-code");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, "friend-1");
  EXPECT_EQ(second->install_id, first->install_id);

  // Even an invalid code gives the stored record.
  ASSERT_TRUE(Store("x"));
  // On an empty home the same call gives none, as InvalidCodeStoresNothing shows; here the record
  // found first is returned.
  EXPECT_EQ(Store("x")->code, "friend-1");
}

TEST_F(RefTest, InvalidCodeStoresNothing) {
  EXPECT_FALSE(Store("x"));
  EXPECT_FALSE(std::filesystem::exists(RefFile()));
}

TEST_F(RefTest, MalformedFileIsReplaced) {
  // This parses as JSON, but its installId has only 10 characters, so Read gives none and Store
  // takes the file out of the way.
  tmp_.Write("home/ref",
             R"({"code":"old","at":1,"installId":"0123456789","sent":{}})");
  std::optional<Stored> s = Store("new-code");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, "new-code");
  ASSERT_TRUE(Read());
  // The id is random, so finding the same one on disk shows that the returned record is the one
  // written.
  EXPECT_EQ(Read()->install_id, s->install_id);
}

TEST_F(RefTest, MarkSentKeepsTheRecordAndOrder) {
  // The old times 0 and 1 are far below any present time, so a mark that was not rewritten fails
  // the 1e12 checks.
  tmp_.Write("home/ref",
             R"({"code":"abc","at":5,"installId":"0123456789abcdef",)"
             R"("sent":{"first_use":0,"install":1}})");
  MarkSent("first_use");
  std::optional<Stored> s = Read();
  ASSERT_TRUE(s);
  // Marking an event that is already there changes its time but not its place.
  EXPECT_EQ(s->sent.Keys(), (std::vector<std::string>{"first_use", "install"}));
  EXPECT_GT(s->sent.Get("first_use").AsNumber(), 1e12);
  MarkSent("install");
  s = Read();
  EXPECT_EQ(s->code, "abc");
  EXPECT_EQ(s->at, 5);
  EXPECT_GT(s->sent.Get("install").AsNumber(), 1e12);
  // No temporary file is left behind.
  for (const auto& entry :
       std::filesystem::directory_iterator(tmp_.Sub("home"))) {
    EXPECT_EQ(entry.path().filename(), "ref");
  }
}

// Eight children wait on one pipe, store different codes when it closes, and report what they got
// on another. Whoever wins, all eight must report the same code and id, and the file must hold
// them.
TEST_F(RefTest, ConcurrentStoresAgreeOnOneWinner) {
  constexpr int kProcesses = 8;
  for (int round = 0; round < 5; ++round) {
    // In the first round there is no home directory yet, so the children also compete to make it.
    std::filesystem::remove(RefFile());
    int go[2];
    int results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child's own copy of the write end would keep the read below from ever seeing end of
        // input.
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // every child starts at once
        std::optional<Stored> s = Store("code-" + std::to_string(i));
        // At most 40 bytes ("code-7", a space, 32 digits, a newline) in one write, which a pipe
        // takes whole, so the children's lines do not mix.
        const std::string line =
            (s ? s->code + " " + s->install_id : std::string("none")) + "\n";
        (void)!write(results[1], line.data(), line.size());
        // Ends the child here; going on, it would fork children of its own and run the rest of the
        // test.
        _exit(0);
      }
      children.push_back(pid);
    }
    close(go[0]);
    // While the parent held this end, the reading loop below would not end.
    close(results[1]);
    close(go[1]);  // end of input: the children go
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<size_t>(n));
    }
    close(results[0]);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);

    std::optional<Stored> winner = Read();
    ASSERT_TRUE(winner);
    // With all lines equal, the order in which the children finish does not matter.
    const std::string want = winner->code + " " + winner->install_id + "\n";
    std::string expected;
    for (int i = 0; i < kProcesses; ++i) expected += want;
    EXPECT_EQ(all, expected) << "round " << round;
    int files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(tmp_.Sub("home"))) {
      EXPECT_EQ(entry.path().filename(), "ref");
      ++files;
    }
    // Neither the losers' temporary files nor a second record may remain.
    EXPECT_EQ(files, 1);
  }
}

TEST(RandHex, LengthAndAlphabet) {
  // Zero bytes must give an empty string.
  for (size_t n : {0u, 4u, 16u}) {
    const std::string h = RandHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Two draws of 128 random bits are equal only with a negligible chance.
  EXPECT_NE(RandHex(16), RandHex(16));
}

}  // namespace
}  // namespace kst::ref
