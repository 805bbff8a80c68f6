#include "machines/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machines/remote.h"

namespace kst::machines {
namespace {

TEST(ProgressTest, LinesAnnounceTheSteps) {
  Progress p;
  EXPECT_FALSE(p.Add("   "));
  EXPECT_FALSE(p.Add("Warning: Permanently added 'box' to known hosts."));
  EXPECT_TRUE(p.Add("  kestrine: installing "));
  EXPECT_EQ(p.step(), "installing");
  EXPECT_FALSE(p.Add("kestrine: installing"));
  EXPECT_FALSE(p.Add("downloading kst 0.3.0"));
  EXPECT_TRUE(p.Add("kst 0.3.0 is in /home/me/.kestrine"));
  EXPECT_EQ(p.step(), "hooking");
  EXPECT_TRUE(p.Has("downloading"));
  EXPECT_FALSE(p.Has("uploading"));
}

TEST(ProgressTest, TheTailscaleCheckTakesItsAddressFromItsLineOrALaterOne) {
  Progress same;
  EXPECT_TRUE(same.Add(
      "# Tailscale SSH requires an additional check. To authenticate, visit: "
      "https://login.tailscale.com/a/abc123"));
  EXPECT_EQ(same.url(), "https://login.tailscale.com/a/abc123");
  EXPECT_EQ(same.step(), "");

  Progress later;
  EXPECT_FALSE(later.Add("https://before.example/ is not it"));
  EXPECT_FALSE(later.Add("# Tailscale SSH requires an additional check."));
  EXPECT_FALSE(later.Add("# To authenticate, visit:"));
  EXPECT_TRUE(later.Add("#     https://login.tailscale.com/a/def456"));
  EXPECT_EQ(later.url(), "https://login.tailscale.com/a/def456");
  // The first address stays.
  EXPECT_FALSE(later.Add("https://login.tailscale.com/a/other"));
  EXPECT_EQ(later.url(), "https://login.tailscale.com/a/def456");
}

TEST(ProgressTest, OnlyTheLastFortyLinesCount) {
  Progress p;
  p.Add("Permission denied (publickey).");
  for (int i = 0; i < 40; ++i) p.Add("line " + std::to_string(i));
  EXPECT_FALSE(p.Has("Permission denied"));
  EXPECT_EQ(p.Why("box", 255, "install it").kind, "ssh");
  EXPECT_EQ(p.Why("box", 255, "install it").message, "line 39");
}

TEST(ProgressTest, WhySshEnded) {
  const std::string manual = "curl ... | sh";
  struct Row {
    std::vector<std::string> lines;
    int code;
    Failure want;
  };
  const Row rows[] = {
      {{},
       86,
       {"install",
        "couldn't install kestrine on box (the download failed): run "
        "`curl ... | sh` there",
        manual, false}},
      {{"kestrine: installing"},
       86,
       {"install",
        "couldn't install kestrine on box (the download failed): run "
        "`curl ... | sh` there",
        manual, false}},
      {{"kestrine: installing", "sh: 1: curl: not found"},
       127,
       {"install",
        "couldn't install kestrine on box (sh: 1: curl: not found): run "
        "`curl ... | sh` there",
        manual, false}},
      {{"Host key verification failed."},
       255,
       {"hostkey",
        "ssh hasn't met box yet: run `ssh box` once in Terminal and accept "
        "its key",
        "ssh box", false}},
      {{"me@box: Permission denied (publickey,password)."},
       255,
       {"login",
        "ssh needs a password or a key it doesn't have for box: run `ssh "
        "box` once in Terminal",
        "ssh box", false}},
      {{"ssh: Could not resolve hostname box: Name or service not known"},
       255,
       {"unknown_host",
        "couldn't find box: use the name you'd type after ssh (a Host in "
        "~/.ssh/config, user@host, a Tailscale name)",
        "", false}},
      {{"ssh: connect to host box port 22: Connection timed out"},
       255,
       {"unreachable",
        "box isn't reachable (off or asleep?): kestrine keeps "
        "trying",
        "", true}},
      {{"ssh: connect to host box port 22: Connection refused"},
       255,
       {"unreachable",
        "box isn't reachable (off or asleep?): kestrine keeps "
        "trying",
        "", true}},
      {{"ssh: connect to host box port 22: Connection timed out"},
       1,
       {"ssh", "connect to host box port 22: Connection timed out", "", false}},
      {{"something odd"}, 255, {"ssh", "something odd", "", false}},
      {{}, 255, {"ssh", "ssh exited 255", "", false}},
      {{}, -1, {"ssh", "ssh exited -1", "", false}},
  };
  for (const Row& r : rows) {
    Progress p;
    for (const std::string& line : r.lines) p.Add(line);
    EXPECT_EQ(p.Why("box", r.code, manual), r.want)
        << r.code << " " << (r.lines.empty() ? "" : r.lines.back());
  }

  // A build without a checksum has no command to offer, and says why.
  Progress p;
  p.Add(kNoChecksum);
  EXPECT_EQ(p.Why("box", 86, ""),
            (Failure{"install",
                     "couldn't install kestrine on box (kestrine: no checksum "
                     "for the install script): this kestrine build names no "
                     "checksum for its install script, so it has no install "
                     "command to offer",
                     "", false}));
}

}  // namespace
}  // namespace kst::machines
