#include "machines/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "testkit/testkit.h"

namespace kst::machines {
namespace {

// A fixture of the other machine: its home with an installed kst of some
// version, and a folder of tools standing in for curl and wget.
struct Remote_ {
  testkit::TempDir dir;
  std::string home = dir.Sub("home/.kestrine");
  std::string bin = dir.Sub("bin");

  void Executable(const std::string& path, const std::string& text) {
    dir.Write(path.substr(dir.path().size() + 1), text);
    chmod(path.c_str(), 0755);
  }
  // An installed kst that says `version` and runs as "ran <args>".
  void Installed(const std::string& version) {
    Executable(home + "/kst",
               "#!/bin/sh\nif [ \"$1\" = --version ]; then "
               "echo " +
                   version + "; else echo ran $*; fi\n");
  }
  // A curl and a wget that serve `script` whatever the address, or fail
  // (wget quietly, as the line runs it with -q); either way each notes its
  // call in fetches(). Both stand in, so the machine's own, or their
  // absence, changes nothing.
  void Serves(const std::string& script, bool works = true) {
    dir.Write("served.sh", script);
    const std::string note = "echo fetch >> " + dir.Sub("fetches") + "\n";
    auto tool = [&](const std::string& out_flag, const std::string& fails) {
      return works ? "#!/bin/sh\n" + note + "while [ \"$1\" != " + out_flag +
                         " ]; do shift; done\n"
                         "cp " +
                         dir.Sub("served.sh") + " \"$2\"\n"
                   : "#!/bin/sh\n" + note + fails;
    };
    Executable(bin + "/curl",
               tool("-o", "echo 'curl: (6) no host' >&2\nexit 6\n"));
    Executable(bin + "/wget", tool("-O", "exit 4\n"));
  }
  // How many downloads were tried.
  size_t fetches() {
    const std::string text = ReadFile(dir.Sub("fetches")).value_or("");
    return static_cast<size_t>(std::ranges::count(text, '\n'));
  }
  // The remote line run by a login shell there (in `cwd` when given).
  ProcessResult Run(const std::string& line, const std::string& cwd = "") {
    RunOptions run;
    run.dir = cwd;
    run.argv = {"/bin/sh", "-c", line};
    run.set_env = {{"KESTRINE_HOME", home},
                   {"PATH", bin + ":/usr/bin:/bin"},
                   {"HOME", dir.Sub("home")}};
    run.timeout = std::chrono::seconds(20);
    return *RunProcess(run);
  }
};

// What a served install script does: puts a kst of 1.10.0 in place and
// says so on standard output (which the line sends to standard error).
const char kInstaller[] =
    "#!/bin/sh\n"
    "printf '#!/bin/sh\\nif [ \"$1\" = --version ]; then echo 1.10.0; else "
    "echo new $*; fi\\n' > \"$KESTRINE_HOME/kst\"\n"
    "chmod 755 \"$KESTRINE_HOME/kst\"\n"
    "echo \"kst 1.10.0 is in $KESTRINE_HOME\"\n";

std::string Sha256Of(const std::string& path) {
  RunOptions run;
  run.argv = {"sha256sum", path};
  return RunProcess(run)->out.substr(0, 64);
}

TEST(RemoteTest, InstallsOnlyWhatIsOlderAndThenRunsTheUplink) {
  Remote_ r;
  r.dir.Write("bin/.keep", "");
  r.Serves(kInstaller);
  const InstallSource source{"https://get.example/install.sh",
                             Sha256Of(r.dir.Sub("served.sh"))};
  struct Row {
    std::string installed;  // empty: none there
    std::string hub;
    bool installs;
  };
  const Row rows[] = {
      {"1.10.0", "1.10.0", false}, {"1.10.1", "1.10.0", false},
      {"2.0.0", "1.10.0", false},  {"1.9.9", "1.10.0", true},
      {"1.2.3", "1.10.0", true},   {"", "1.10.0", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.installed + " vs " + row.hub);
    std::filesystem::remove_all(r.home);
    if (!row.installed.empty()) r.Installed(row.installed);
    ProcessResult ran = r.Run(Remote(row.hub, source));
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, row.installs ? "new uplink\n" : "ran uplink\n");
    EXPECT_EQ(ran.err.find("kestrine: installing") != std::string::npos,
              row.installs)
        << ran.err;
    if (row.installs) {
      EXPECT_NE(ran.err.find("kst 1.10.0 is in " + r.home), std::string::npos);
    }
  }
}

TEST(RemoteTest, AnInstallThatCannotBeCheckedOrFetchedEndsWith86) {
  Remote_ r;
  r.dir.Write("bin/.keep", "");
  r.Installed("1.0.0");
  r.Serves(kInstaller);
  const std::string good = Sha256Of(r.dir.Sub("served.sh"));
  struct Row {
    std::string name;
    std::string sha256;
    bool served;       // the download works
    std::string says;  // the last line on standard error
    size_t fetches;
  };
  const Row rows[] = {
      {"another checksum", std::string(64, 'a'), true,
       "kestrine: the install script did not match its checksum", 1},
      // What nothing could pass is not fetched.
      {"no checksum in this build", "", true, std::string(kNoChecksum), 0},
      // curl, then wget.
      {"no download", good, false, "curl: (6) no host", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(r.dir.Sub("fetches"));
    r.Serves(kInstaller, row.served);
    ProcessResult ran =
        r.Run(Remote("1.10.0", {"https://get.example/install.sh", row.sha256}));
    EXPECT_EQ(ran.exit_code, 86) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.ends_with(row.says + "\n")) << ran.err;
    EXPECT_EQ(ran.err.find("kestrine: installing") != std::string::npos,
              row.fetches > 0)
        << ran.err;
    EXPECT_EQ(r.fetches(), row.fetches);
    // The old kst stays, and nothing of the download is left.
    EXPECT_EQ(r.Run("\"$KESTRINE_HOME/kst\" --version").out, "1.0.0\n");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(r.home)) {
      left.push_back(e.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{"kst"});
  }
}

// The command offered for installing by hand runs as it stands, and only
// a build with a checksum offers one.
TEST(RemoteTest, TheManualInstallCommandRuns) {
  Remote_ r;
  r.Serves(kInstaller);
  const InstallSource source{"https://get.example/install.sh",
                             Sha256Of(r.dir.Sub("served.sh"))};
  const std::string manual = ManualInstall(source);
  EXPECT_EQ(manual.find('<'), std::string::npos) << manual;
  std::filesystem::create_directories(r.home);
  ProcessResult ran = r.Run(manual, r.dir.path());
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "kst 1.10.0 is in " + r.home + "\n");
  EXPECT_EQ(r.Run("\"$KESTRINE_HOME/kst\" --version").out, "1.10.0\n");

  // A script that does not match is not run.
  std::filesystem::remove(r.home + "/kst");
  ProcessResult refused =
      r.Run(ManualInstall({source.url, std::string(64, 'a')}), r.dir.path());
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(r.home + "/kst"));

  EXPECT_EQ(ManualInstall({source.url, ""}), "");
}

TEST(RemoteTest, OnlyASafeVersionIsWrittenIntoTheLine) {
  const InstallSource source{"https://get.example/install.sh",
                             std::string(64, 'b')};
  for (const std::string version :
       {"", "1.0;reboot", "1.0 2", "$(id)", "1'0"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(Remote(version, source),
              "sh -c 'h=\"${KESTRINE_HOME:-$HOME/.kestrine}\"; exec "
              "\"$h/kst\" uplink'");
  }
  // An address that could leave its quotes is never written either.
  EXPECT_EQ(Remote("1.0.0", {"https://x.example/$(id)", std::string(64, 'b')})
                .find("installing"),
            std::string::npos);
  const std::string line = Remote("1.2.3+build-4", source);
  EXPECT_NE(line.find("\"1.2.3+build-4\""), std::string::npos);
  // One pair of single quotes around the script, none inside.
  EXPECT_EQ(std::ranges::count(line, '\''), 2);
  EXPECT_EQ(line.find('!'), std::string::npos);
}

}  // namespace
}  // namespace kst::machines
