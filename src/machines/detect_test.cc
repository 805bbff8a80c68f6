#include "machines/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(DetectTest, NothingToFindFindsNothing) {
  testkit::TempDir home;
  testkit::ScopedEnv tailscale("KESTRINE_TAILSCALE", home.Sub("no-tailscale"));
  EXPECT_TRUE(Detect(home.path()).empty());
}

}  // namespace
}  // namespace kst::machines
