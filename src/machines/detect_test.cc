#include "machines/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "testkit/loopback_port.h"
#include "testkit/testkit.h"

namespace kst::machines {
namespace {

void Executable(const testkit::TempDir& dir, const std::string& name,
                const std::string& text) {
  chmod(dir.Write(name, text).c_str(), 0755);
}

TEST(DetectTest, KeywordsOfConfigurationLines) {
  struct Row {
    std::string line, keyword, value;
  };
  const Row rows[] = {
      {"  Host box  ", "host", "box"},
      {"HOSTNAME=10.0.0.2", "hostname", "10.0.0.2"},
      {"Port = 2222", "port", "2222"},
      {"\tInclude\t~/x y", "include", "~/x y"},
      {"# Host box", "", ""},
      {"", "", ""},
      {"Compression", "compression", ""},
  };
  for (const Row& r : rows) {
    auto [keyword, value] = Keyword(r.line);
    EXPECT_EQ(keyword, r.keyword) << r.line;
    EXPECT_EQ(value, r.value) << r.line;
  }
}

TEST(DetectTest, HostsOfTheConfigurationAndItsIncludes) {
  testkit::TempDir home;
  home.Write(".ssh/config",
             "Host up down\n"
             "  HostName ignored.example\n"
             "HOST=jump\n"
             "Host *.example !bad what?\n"
             "Host \"my box\"\n"
             "Include conf.d/*\n"
             "Include ~/extra.conf\n"
             "Include config\n"
             "Host -oProxyCommand=touch\n");
  home.Write(".ssh/conf.d/b", "Host up late\n");
  home.Write(".ssh/conf.d/a", "Host broken\nInclude conf.d/a\n");
  home.Write("extra.conf", "Host far\n");
  EXPECT_EQ(
      ConfigHosts(home.Sub(".ssh/config")),
      (std::vector<std::string>{"up", "down", "jump", "my", "box", "broken",
                                "late", "far", "-oProxyCommand=touch"}));
  EXPECT_TRUE(ConfigHosts(home.Sub(".ssh/none")).empty());

  // A chain of includes ends at depth 8.
  for (int i = 0; i < 12; ++i) {
    home.Write(".ssh/c" + std::to_string(i), "Host h" + std::to_string(i) +
                                                 "\nInclude c" +
                                                 std::to_string(i + 1) + "\n");
  }
  std::vector<std::string> chain = ConfigHosts(home.Sub(".ssh/c0"));
  ASSERT_EQ(chain.size(), 9u);
  EXPECT_EQ(chain.back(), "h8");
}

TEST(DetectTest, ReadsOnlyRegularFilesWithinBoundsAndSaysWhatItSkipped) {
  testkit::TempDir home;
  const std::string ssh = home.Sub(".ssh");
  home.Write(".ssh/large",
             "Host large\n" + std::string(kMaxConfigFile, '#') + "\n");
  ASSERT_EQ(mkfifo(home.Sub(".ssh/fifo").c_str(), 0600), 0);
  // c0 includes c1 ... c11: c9 is nested past the bound.
  for (int i = 0; i < 12; ++i) {
    home.Write(".ssh/c" + std::to_string(i), "Host h" + std::to_string(i) +
                                                 "\nInclude c" +
                                                 std::to_string(i + 1) + "\n");
  }
  // Five files of a little under the per-file bound: the fifth passes the
  // total.
  const std::string filler(kMaxConfigFile - 64, '#');
  for (int i = 1; i <= 5; ++i) {
    home.Write(".ssh/t/" + std::to_string(i),
               "Host t" + std::to_string(i) + "\n" + filler + "\n");
  }
  home.Write(".ssh/loop", "Host l\nInclude loop\nInclude ~/.ssh/lo*\n");
  home.Write(".ssh/many/.keep", "");
  struct Case {
    std::string config;
    std::vector<std::string> hosts;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"Host a\nInclude /dev/zero\nHost b\n",
       {"a", "b"},
       {"ssh config: skipped /dev/zero: not a regular file"}},
      {"Include fifo\nHost b\n",
       {"b"},
       {"ssh config: skipped " + ssh + "/fifo: not a regular file"}},
      {"Include large\nHost b\n",
       {"b"},
       {"ssh config: skipped " + ssh + "/large: larger than 1048576 bytes"}},
      {"Include c0\n",
       {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7"},
       {"ssh config: skipped " + ssh + "/c8: included more than 8 deep"}},
      {"Include loop\n", {"l"}, {}},
      {"Include t/*\nHost after\n",
       {"t1", "t2", "t3", "t4"},
       {"ssh config: stopped reading at " + ssh +
        "/t/5: the files read hold 4194304 bytes in all"}},
  };
  for (const Case& c : cases) {
    home.Write(".ssh/config", c.config);
    std::vector<std::string> logged;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ConfigHosts(home.Sub(".ssh/config"),
                          [&](const std::string& w) { logged.push_back(w); }),
              c.hosts)
        << c.config;
    EXPECT_EQ(logged, c.logged) << c.config;
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(10))
        << c.config;
  }

  // Past its deadline nothing more is read, and the log says where it
  // stopped; a configuration that is not there is no news.
  home.Write(".ssh/config", "Host a\n");
  std::vector<std::string> logged;
  const auto log = [&](const std::string& w) { logged.push_back(w); };
  EXPECT_TRUE(ConfigHosts(home.Sub(".ssh/config"), log,
                          std::chrono::steady_clock::now() -
                              std::chrono::milliseconds(1))
                  .empty());
  EXPECT_EQ(logged,
            std::vector<std::string>{"ssh config: stopped reading at " + ssh +
                                     "/config: it took longer than 2000 ms"});
  logged.clear();
  EXPECT_TRUE(ConfigHosts(home.Sub(".ssh/none"), log).empty());
  EXPECT_TRUE(logged.empty());

  // Of many files skipped, the first few are named and the rest counted.
  for (int i = 0; i < kMaxSkipLines + 3; ++i) {
    ASSERT_EQ(mkfifo(home.Sub(".ssh/many/" + std::to_string(i)).c_str(), 0600),
              0);
  }
  home.Write(".ssh/config", "Include many/*\n");
  ConfigHosts(home.Sub(".ssh/config"), log);
  ASSERT_EQ(logged.size(), static_cast<size_t>(kMaxSkipLines + 1));
  EXPECT_EQ(logged.back(), "ssh config: skipped 3 more files");
}

TEST(DetectTest, TailscalePeersLeavePhonesOut) {
  const std::string status = R"({"Self":{"HostName":"me"},"Peer":{
    "k1":{"HostName":"Zed","DNSName":"zeta.tail.ts.net.","OS":"linux","TailscaleIPs":["100.1.1.1"],"Online":false},
    "k2":{"HostName":"Phone","DNSName":"phone.tail.ts.net.","OS":"iOS","Online":true},
    "k3":{"HostName":"hosty","DNSName":"","OS":"macOS","Online":true},
    "k4":{"HostName":"","DNSName":"","OS":"linux"},
    "k5":{"HostName":"tv","DNSName":"tv.tail.ts.net.","OS":"tvOS"},
    "k6":{"HostName":"pixel","DNSName":"pixel.tail.ts.net.","OS":"android"},
    "k7":{"HostName":"a","DNSName":"alpha.tail.ts.net","OS":"windows","Online":"yes"}}})";
  std::vector<std::string> seen;
  for (const Peer& p : ParseTailscale(status)) {
    seen.push_back(p.name + "|" + p.dns_name + "|" +
                   std::to_string(p.ips.size()) + "|" +
                   (p.online ? "on" : "off"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha|alpha.tail.ts.net|0|off",
                                            "hosty||0|on",
                                            "zeta|zeta.tail.ts.net|1|off"}));
  EXPECT_TRUE(ParseTailscale("tailscale is stopped").empty());
  EXPECT_TRUE(ParseTailscale(R"({"Peer":[1]})").empty());
}

TEST(DetectTest, DetectProbesEveryHostAndSortsWhatAnswered) {
  testkit::TempDir home, bin;
  testkit::LoopbackPort up(true), down(false);
  const std::string calls = bin.Sub("calls");
  Executable(bin, "ssh",
             "#!/bin/sh\necho \"$*\" >> " + calls +
                 "\ncase \"$2\" in\n"
                 "  up) printf 'hostname 127.0.0.1\\nport " +
                 std::to_string(up.port()) +
                 "\\n';;\n"
                 "  down) printf 'Hostname 127.0.0.2\\nport " +
                 std::to_string(down.port()) +
                 "\\nproxyjump none\\n';;\n"
                 "  jump) printf 'hostname 10.9.9.9\\nproxyjump bastion\\n';;\n"
                 "  *) exit 255;;\nesac\n");
  Executable(bin, "tailscale",
             "#!/bin/sh\n[ \"$*\" = 'status --json' ] || exit 3\ncat <<'E'\n"
             R"({"Peer":{
               "a":{"DNSName":"up.tail.ts.net.","OS":"linux","Online":true},
               "b":{"DNSName":"lo.tail.ts.net.","TailscaleIPs":["127.0.0.2"],"OS":"linux","Online":true},
               "c":{"DNSName":"zeta.tail.ts.net.","OS":"linux","Online":false},
               "d":{"DNSName":"alpha.tail.ts.net.","OS":"linux","Online":true},
               "e":{"DNSName":"phone.tail.ts.net.","OS":"iOS","Online":true},
               "f":{"DNSName":"jump.tail.ts.net.","OS":"linux","Online":false}}})"
             "\nE\n");
  home.Write(".ssh/config",
             "Host up down jump\nHost box\nHost -oProxyCommand=touch\n");
  testkit::ScopedEnv ssh("KESTRINE_SSH", bin.Sub("ssh"));
  testkit::ScopedEnv tailscale("KESTRINE_TAILSCALE", bin.Sub("tailscale"));

  std::vector<std::string> seen;
  for (const Found& f : Detect(home.path())) {
    seen.push_back(f.name + "|" + f.from + "|" +
                   (!f.online   ? "?"
                    : *f.online ? "on"
                                : "off"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "up|ssh config|on", "alpha|Tailscale|on",
                      "jump|ssh config|?", "box|ssh config|?",
                      "down|ssh config|off", "zeta|Tailscale|off"}));
  // A name that ssh would take for an option never reached it.
  Result<std::string> ran = ReadFile(calls);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->find("-oProxy"), std::string::npos);
  EXPECT_NE(ran->find("-G box"), std::string::npos);
}

TEST(DetectTest, AnSshThatHangsReadingTheConfigurationIsCutShort) {
  // ssh reads the configuration's includes too: one that waits on a FIFO
  // without end is killed, and its host is offered unprobed.
  testkit::TempDir home, bin;
  ASSERT_EQ(mkfifo(bin.Sub("fifo").c_str(), 0600), 0);
  Executable(bin, "ssh", "#!/bin/sh\ncat " + bin.Sub("fifo") + "\n");
  home.Write(".ssh/config", "Host one two\n");
  testkit::ScopedEnv ssh("KESTRINE_SSH", bin.Sub("ssh"));
  testkit::ScopedEnv tailscale("KESTRINE_TAILSCALE", home.Sub("no-tailscale"));
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Found> found = Detect(home.path());
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            kSshConfigLimit + std::chrono::seconds(20));
  EXPECT_EQ(found, (std::vector<Found>{{"one", "ssh config", std::nullopt},
                                       {"two", "ssh config", std::nullopt}}));
}

TEST(DetectTest, NothingToFindFindsNothing) {
  testkit::TempDir home;
  testkit::ScopedEnv tailscale("KESTRINE_TAILSCALE", home.Sub("no-tailscale"));
  EXPECT_TRUE(Detect(home.path()).empty());
}

}  // namespace
}  // namespace kst::machines
