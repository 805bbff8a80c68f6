/*
 * Runs ApplyChoice against a temporary home and a local accounts server, then compares the exact
 * text printed, the files left behind and the number of requests received. Apply gives the
 * function two temporary streams and Drain reads them back, so notices and complaints can be told
 * apart.
 */
#include "ref/choice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "ref/opt_out.h"
#include "ref/record.h"
#include "testkit/accounts_server.h"
#include "testkit/testkit.h"

namespace kst::ref {
namespace {

using testkit::HttpReply;

// What ApplyChoice printed on its two streams.
struct Printed {
  std::string out, err;
};

std::string Drain(std::FILE* f) {
  // Writing left the position at the end of the file, so reading without the rewind would find
  // nothing.
  std::rewind(f);
  std::string text;
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
    text.append(buf, n);
  }
  // Drain also closes the stream, which removes the temporary file; `f` must not be used
  // afterwards.
  std::fclose(f);
  return text;
}

Printed Apply(const std::optional<std::string>& ref, bool no_ref) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ApplyChoice(ref, no_ref, out, err);
  return {Drain(out), Drain(err)};
}

class ChoiceTest : public ::testing::Test {
 protected:
  // Counts requests received, including those answered with an error.
  size_t Installs() { return server_.http().Requests("/v1/events").size(); }

  // The folder and the server come before the variables built from their path and address, since
  // members are initialised in this order and destroyed in reverse.
  testkit::TempDir tmp_;
  testkit::AccountsServer server_;
  testkit::ScopedEnv user_home_{"HOME", tmp_.path()};
  // Placed below HOME, which is why the notices show the marker as ~/.kestrine/no-counts.
  testkit::ScopedEnv home_{"KESTRINE_HOME", tmp_.Sub(".kestrine")};
  testkit::ScopedEnv url_{"KESTRINE_ACCOUNTS_URL", server_.url()};
  // Cleared for each test, as ApplyChoice would otherwise opt out before it looks at the ref.
  testkit::ScopedEnv counts_{"KESTRINE_NO_COUNTS", std::nullopt};
};

TEST_F(ChoiceTest, StoresTheCodeAndReportsTheInstallOnce) {
  const std::string line =
      "\ncounted for friend-1: your install and your first pick are counted, "
      "nothing else is sent. To stop: kst install --no-ref (or set "
      "KESTRINE_NO_COUNTS=1), remembered in ~/.kestrine/no-counts\n";
  // The first report fails; the same install run again reports it.
  server_.http().Queue("POST", "/v1/events", HttpReply::Error(503, ""));
  // The space and the capital are tidied away: the notice names friend-1.
  Printed p = Apply(" Friend-1", false);
  EXPECT_EQ(p.out, line);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(Installs(), 1u);
  // The 503 was a request but not a success, so the record exists without the mark and the next
  // run sends again.
  EXPECT_FALSE(Read()->sent.Has("install"));

  p = Apply("friend-1", false);
  EXPECT_EQ(p.out, line);
  EXPECT_EQ(Installs(), 2u);
  EXPECT_TRUE(Read()->sent.Has("install"));

  // A later, different code: the first one stays and is named; no report.
  p = Apply("other", false);
  EXPECT_EQ(p.out, line);
  EXPECT_EQ(Installs(), 2u);

  // Without --ref: nothing at all.
  p = Apply(std::nullopt, false);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(Installs(), 2u);
}

TEST_F(ChoiceTest, InvalidCodeIsRefused) {
  Printed p = Apply("Not_Valid", false);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err,
            "kst: \"Not_Valid\" isn't a valid --ref code (lowercase letters, "
            "digits and dashes, 2 to 48 characters); nothing was stored.\n");
  EXPECT_FALSE(std::filesystem::exists(RefFile()));
  EXPECT_EQ(Installs(), 0u);
}

TEST_F(ChoiceTest, OptingOut) {
  const std::string by_flag =
      "\nNot counting: --no-ref is set, so nothing was stored or sent. The "
      "opt-out is remembered; delete ~/.kestrine/no-counts to undo it.\n";
  // Puts a ref file in place first, so that its absence below shows a removal and not just that
  // nothing was written.
  ASSERT_TRUE(Store("friend-1"));
  // --no-ref wins over --ref and removes what was stored.
  Printed p = Apply("friend-2", true);
  EXPECT_EQ(p.out, by_flag);
  EXPECT_FALSE(std::filesystem::exists(RefFile()));
  EXPECT_TRUE(std::filesystem::exists(NoCountsFile()));

  // Counting off by the marker: a ref is answered, no ref is silent.
  p = Apply("friend-3", false);
  EXPECT_EQ(p.out,
            "\nNot counting: counting is off, so nothing was stored or sent. "
            "Delete ~/.kestrine/no-counts to undo it.\n");
  EXPECT_EQ(Apply(std::nullopt, false).out, "");
  EXPECT_FALSE(std::filesystem::exists(RefFile()));

  // The variable names itself.
  std::filesystem::remove(NoCountsFile());
  // With the marker deleted just before, finding it again below proves that the variable alone
  // makes ApplyChoice write it.
  testkit::ScopedEnv off{"KESTRINE_NO_COUNTS", "1"};
  p = Apply("friend-4", false);
  EXPECT_EQ(p.out,
            "\nNot counting: KESTRINE_NO_COUNTS=1 is set, so nothing was "
            "stored or sent. The opt-out is remembered; delete "
            "~/.kestrine/no-counts to undo it.\n");
  EXPECT_TRUE(std::filesystem::exists(NoCountsFile()));
  EXPECT_FALSE(std::filesystem::exists(RefFile()));
  // Holds for the whole test: neither Store nor any way of opting out has contacted the server.
  EXPECT_EQ(Installs(), 0u);
}

}  // namespace
}  // namespace kst::ref
