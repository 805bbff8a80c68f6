// Black-box tests of the installer's commands: the real kst in a temporary
// HOME, with fake agent programs that log their arguments and a fixture
// package root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "install/agents.h"
#include "install/host.h"
#include "js/json.h"
#include "testkit/line_client.h"
#include "testkit/native_browser.h"
#include "testkit/package_root.h"
#include "testkit/testkit.h"

namespace kst::cli {
namespace {

using testkit::KstOptions;
using testkit::RunKst;

// Logs its arguments; `claude` also keeps Claude Code's plugin files as the
// real one does, and fails every command while $HOME/claude-fails exists.
constexpr std::string_view kFakeClaude = R"(#!/bin/sh
echo "claude $*" >> "$HOME/agents.log"
[ -e "$HOME/claude-fails" ] && exit 1
p="$HOME/.claude/plugins"
case "$*" in
  "plugin marketplace add "*)
    mkdir -p "$p"
    printf '{"kestrine":{"source":{"source":"directory","path":"%s"}}}' "$4" > "$p/known_marketplaces.json" ;;
  "plugin install kestrine@kestrine")
    printf '{"version":2,"plugins":{"kestrine@kestrine":[{"scope":"user"}]}}' > "$p/installed_plugins.json" ;;
  "plugin uninstall kestrine@kestrine") rm -f "$p/installed_plugins.json" ;;
  "mcp remove"*) exit 1 ;;
esac
exit 0
)";

// A file that can't be opened reads as "<missing>" and an empty one as an empty string, so a
// failed comparison tells the two apart and a test can go on without checking for the file first.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits with set-id and sticky bits, or -1 when stat fails; no real mode is
// negative, so a comparison with a missing file fails. stat follows links, so for a link this is
// its target's mode.
int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : -1;
}

// lstat looks at the name itself, so a link pointing at nothing still exists here. The tests that
// no dangling link stays behind depend on this; stat would report such a link as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Gives each test a temporary folder of its own with three parts: root, the package kst installs
// from; bin, the only folder on kst's PATH; and home, the user's home. SetUp fills the first two
// and leaves home unmade, so a test that needs it with a certain mode can mkdir it and require
// that to succeed. Kst runs the real program against them, and the fake programs write what they
// were asked into agents.log in that home.
class InstallTest : public ::testing::Test {
 protected:
  // The fake claude gets the script above, which also keeps plugin files. The other three only
  // append their name and arguments to the log, so a test can read which programs ran, with what
  // words and in what order.
  void SetUp() override {
    testkit::WritePackageRoot(Root());
    for (const char* agent : {"claude", "pi", "opencode", "cursor"}) {
      AddProgram(agent, agent == std::string("claude")
                            ? kFakeClaude
                            : "#!/bin/sh\necho \"" + std::string(agent) +
                                  " $*\" >> \"$HOME/agents.log\"\n");
    }
  }

  // kst runs with bin/ alone on its PATH, so that no browser or agent of
  // this machine counts as installed; the programs find the system's
  // tools on a PATH of their own.
  void AddProgram(const std::string& name, std::string_view script) {
    std::string text(script);
    // The first line is ten characters long with its line feed, so the assignment lands right
    // after it and the interpreter line stays first. Without it the script would inherit kst's
    // PATH, where mkdir and rm are not found.
    if (text.starts_with("#!/bin/sh\n")) {
      text.insert(10, "PATH=/usr/bin:/bin\n");
    }
    const std::string path = tmp_.Write("bin/" + name, text);
    // The execute bits are what make the file count as an installed program; a test below leaves
    // them off to show that a plain file of the same name is passed over.
    chmod(path.c_str(), 0755);
  }
  // The result of unlink is ignored, so a program that was never added may be removed too. The
  // browser test clears all four names before each case this way.
  void RemoveProgram(const std::string& name) {
    unlink(tmp_.Sub("bin/" + name).c_str());
  }

  std::string Root() const { return tmp_.Sub("root"); }
  std::string Home() const { return tmp_.Sub("home"); }
  std::string Kestrine() const { return Home() + "/.kestrine"; }
  std::string H(std::string_view rel) const {
    return Home() + "/" + std::string(rel);
  }
  std::string Put(std::string_view rel, std::string_view text) const {
    return tmp_.Write("home/" + std::string(rel), text);
  }
  // Where Chrome's manifest goes while XDG_CONFIG_HOME is unset, as Kst leaves it. A test that
  // sets the variable has to build its paths from that folder instead.
  std::string ChromeManifest() const {
    return H(
        ".config/google-chrome/NativeMessagingHosts/"
        "dev.kestrine.bridge.json");
  }
  std::string AgentsLog() const { return Slurp(H("agents.log")); }

  // Runs kst with the fixture's folders in its environment. A test passes root to name another
  // package folder for one run, and sets env_ to change other variables for the runs that follow.
  ProcessResult Kst(std::vector<std::string> args,
                    std::optional<std::string> root = std::nullopt) {
    KstOptions options;
    options.home = Kestrine();
    options.dir = tmp_.path();
    // An entry with no value unsets the variable, so the settings of whoever runs the tests can't
    // lead kst to folders outside the temporary one.
    options.env = {
        {"HOME", Home()},
        {"KESTRINE_ROOT", root.value_or(Root())},
        {"PATH", tmp_.Sub("bin")},
        {"KESTRINE_AGENT_BIN_DIRS", ""},
        {"KESTRINE_CURSOR_CLI", tmp_.Sub("bin/cursor")},
        {"KESTRINE_ACCOUNTS_URL", "http://127.0.0.1:9"},
        {"KESTRINE_NO_COUNTS", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"CODEX_HOME", std::nullopt},
        {"CURSOR_CONFIG_DIR", std::nullopt},
    };
    // These go in last because they have to win over the entries above: XDG_CONFIG_HOME is unset
    // up there, and a test that gives it a folder counts on the later entry taking effect.
    options.env.insert(options.env.end(), env_.begin(), env_.end());
    return RunKst(std::move(args), options);
  }

  // Parses output that must be a single line of JSON. Output that doesn't parse is recorded as a
  // failure and yields an empty value, so the caller's own comparisons still run instead of
  // reading a result that isn't there.
  js::Value Json(const ProcessResult& r) {
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    // The first line feed must also be the last character. For empty output find gives npos and
    // size() - 1 wraps round to the same number, so it is the check above that catches that case.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    Result<js::Value> v = js::Parse(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? *v : js::Value();
  }

  testkit::TempDir tmp_;
  // Variables added to each later Kst call. Assigning a new list replaces the old one, so a test
  // that needs two variables at once must name both.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

TEST_F(InstallTest, InstallHostWritesScriptsAndAManifestPerBrowser) {
  auto r = Kst({"install-host"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No browser: Chrome's folder is made and gets the one manifest.
  EXPECT_EQ(Json(r), js::Value(js::NewObject(
                         "written", js::Array{js::Value(ChromeManifest())})));
  // The scripts name kst by its resolved path, so the expected text must be resolved too, or a
  // link on the way to the build folder would make them differ.
  const std::string self = std::filesystem::canonical(testkit::KstPath());
  EXPECT_EQ(Slurp(Kestrine() + "/native-host.sh"),
            "#!/bin/sh\nexec '" + self + "' native \"$@\"\n");
  EXPECT_EQ(Slurp(Kestrine() + "/kst"),
            "#!/bin/sh\nexec '" + self + "' \"$@\"\n");
  EXPECT_EQ(Mode(Kestrine() + "/native-host.sh"), 0755);
  EXPECT_EQ(Mode(Kestrine() + "/kst"), 0755);
  EXPECT_EQ(Mode(ChromeManifest()), 0644);
  // Compared byte for byte, with no line feed after the last brace. Two origins are allowed, in
  // this order: the published extension's and that of the extension in the fixture's package root.
  EXPECT_EQ(Slurp(ChromeManifest()),
            "{\n  \"name\": \"dev.kestrine.bridge\",\n  \"description\": "
            "\"Kestrine bridge\",\n  \"path\": \"" +
                Kestrine() +
                "/native-host.sh\",\n  \"type\": \"stdio\",\n  "
                "\"allowed_origins\": [\n    \"chrome-extension://" +
                std::string(install::kPublishedExtensionID) +
                "/\",\n    \"chrome-extension://" +
                std::string(testkit::kExtensionID) + "/\"\n  ]\n}");

  // Browsers found get theirs, in the platform's order, Chrome's last
  // when it was not there; a --dir naming one of them writes it once.
  std::filesystem::create_directories(H(".config/BraveSoftware/Brave-Browser"));
  std::filesystem::create_directories(H(".config/chromium"));
  // The first run made this folder. Left there, it would make Chrome count as a browser that was
  // found, and its manifest would no longer come last.
  std::filesystem::remove_all(H(".config/google-chrome"));
  auto again = Kst({"install-host"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const std::string tail = "/NativeMessagingHosts/dev.kestrine.bridge.json";
  EXPECT_EQ(
      Json(again),
      js::Value(js::NewObject(
          "written",
          js::Array{js::Value(H(".config/chromium") + tail),
                    js::Value(H(".config/BraveSoftware/Brave-Browser") + tail),
                    js::Value(ChromeManifest())})));
  // The run before made Chrome's folder again, so Chrome is now found and stands first, ahead of
  // Chromium and Brave. The --dir that repeats Chromium adds no line, and the extra folder follows
  // the browsers.
  auto dirs = Kst(
      {"install", "--dir", H(".config/chromium"), "--dir", tmp_.Sub("extra")});
  ASSERT_EQ(dirs.exit_code, 0) << dirs.err;
  // The match runs from the colon before the list to the blank line after it, so a path too many,
  // a repeated one or another order would make it fail.
  EXPECT_NE(dirs.out.find(":\n  " + ChromeManifest() + "\n  " +
                          H(".config/chromium") + tail + "\n  " +
                          H(".config/BraveSoftware/Brave-Browser") + tail +
                          "\n  " + tmp_.Sub("extra") + tail + "\n\nNext:"),
            std::string::npos)
      << dirs.out;
}

// In a home kst may not use, registering the browser fails with the
// refusal, whether the home is made yet or not, and writes nothing: no
// script there, and no manifest that would point a browser at it. So does
// switching an agent off, which writes its list there.
TEST_F(InstallTest, ARefusedHomeFailsWithTheRefusalAndNothingIsWritten) {
  ASSERT_EQ(mkdir(Home().c_str(), 0700), 0);
  // The mode is set by chmod because the one given to mkdir is cut down by the umask: 0777 under a
  // umask of 022 would end up as 0755, which others may not write to.
  ASSERT_EQ(chmod(Home().c_str(), 0777), 0);
  const std::string refusal =
      "kst: every user may write to " + Home() +
      " (mode 0777) and so replace the kestrine home " + Kestrine() +
      " inside it: refusing to use it; run chmod o-w " + Home() +
      ", or use another home outside " + Home() +
      ": KESTRINE_HOME=<a folder only you may write> in your login profile, "
      "where your agents see it too, and kst install with it for the "
      "browser\n";
  // The pass without a home must come first, since the second one makes the folder and nothing
  // takes it away again.
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "a home that is there" : "a home not made yet");
    if (made) {
      ASSERT_EQ(mkdir(Kestrine().c_str(), 0700), 0);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"install"},
          std::vector<std::string>{"install", "--pi"},
          std::vector<std::string>{"install-host"},
          std::vector<std::string>{"agents", "--off", "pi"}}) {
      SCOPED_TRACE(args.back());
      const ProcessResult r = Kst(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refusal);
    }
    // In the first pass this shows that a refused run doesn't make the home, in the second that it
    // doesn't remove the one it found.
    EXPECT_EQ(Exists(Kestrine()), made);
    for (const std::string& path :
         {Kestrine() + "/native-host.sh", Kestrine() + "/kst",
          Kestrine() + "/agents.json", ChromeManifest(),
          H(".pi/agent/extensions/kestrine")}) {
      EXPECT_FALSE(Exists(path)) << path;
    }
  }
}

// A browser that is installed but has never been started has no folder
// yet (Debian's Chromium before its first run): it gets its manifest all
// the same, under the XDG configuration folder where it will look.
TEST_F(InstallTest, ABrowserInstalledButNeverStartedGetsTheHostToo) {
  const std::string tail = "/NativeMessagingHosts/dev.kestrine.bridge.json";
  struct Case {
    std::string name;
    std::vector<std::string> programs;  // on the PATH, executable
    std::string not_executable;         // on the PATH, a plain file
    std::optional<std::string> xdg;     // XDG_CONFIG_HOME, under the test
    std::vector<std::string> want;      // browser folders, in order
  };
  // Either name, chromium or chromium-browser, leads to the folder chromium. Each list holds
  // google-chrome because Chrome gets its manifest even when it isn't found; it then comes last.
  // In the third case it is found, and so stands before Brave.
  const Case cases[] = {
      {"Debian's chromium",
       {"chromium"},
       "",
       std::nullopt,
       {"chromium", "google-chrome"}},
      {"Ubuntu's name, an XDG folder of its own",
       {"chromium-browser"},
       "",
       "xdg",
       {"chromium", "google-chrome"}},
      {"Chrome's and Brave's in the platform's order",
       {"brave-browser", "google-chrome-stable"},
       "",
       std::nullopt,
       {"google-chrome", "BraveSoftware/Brave-Browser"}},
      {"a file that cannot run is no browser",
       {},
       "chromium",
       std::nullopt,
       {"google-chrome"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering makes browser folders, and a folder alone makes a browser count as found. Both
    // places are cleared so that one case's folders don't add to the next one's list.
    std::filesystem::remove_all(Home());
    std::filesystem::remove_all(tmp_.Sub("xdg"));
    for (const char* browser : {"chromium", "chromium-browser", "brave-browser",
                                "google-chrome-stable"}) {
      RemoveProgram(browser);
    }
    for (const std::string& program : c.programs) {
      AddProgram(program, "#!/bin/sh\nexit 0\n");
    }
    // Written without AddProgram, and so without its chmod: the file is on the PATH under a
    // browser's name but can't be run.
    if (!c.not_executable.empty()) {
      tmp_.Write("bin/" + c.not_executable, "#!/bin/sh\nexit 0\n");
    }
    // The folder that stands in for ~/.config in this case. The wanted paths are built from it,
    // and the same value goes to kst through env_, so the two can't drift apart.
    const std::string config = c.xdg ? tmp_.Sub(*c.xdg) : H(".config");
    env_ = {{"XDG_CONFIG_HOME", c.xdg ? std::optional(config) : std::nullopt}};
    js::Array want;
    for (const std::string& folder : c.want) {
      want.emplace_back(config + "/" + folder + tail);
    }
    auto r = Kst({"install-host"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Json(r), js::Value(js::NewObject("written", want)));
    for (const js::Value& path : want) {
      EXPECT_EQ(Mode(path.AsString()), 0644) << path.AsString();
    }
    // kst install says where, and kst uninstall takes them away again.
    auto installed = Kst({"install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    for (const js::Value& path : want) {
      // The line feeds on both sides make the path match as a whole line, so a longer path that
      // merely contains it is not enough.
      EXPECT_NE(installed.out.find("\n  " + path.AsString() + "\n"),
                std::string::npos)
          << installed.out;
    }
    auto removed = Kst({"uninstall"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    for (const js::Value& path : want) {
      EXPECT_FALSE(Exists(path.AsString())) << path.AsString();
    }
  }
  env_.clear();
}

TEST_F(InstallTest, TheScriptsRunTheKstThatWroteThemFromAQuotedPath) {
  // A copy of kst in a folder whose name holds a quote and a blank.
  const std::string dir = tmp_.Sub("it's here");
  std::filesystem::create_directories(dir);
  const std::string copy = dir + "/kst";
  std::error_code ec;
  // A hard link makes the odd path a full name of the program, where a symbolic link would resolve
  // back to the original and lose the quote. Hard links can't cross file systems, so the copy is
  // there for a temporary folder that lies on another one.
  std::filesystem::create_hard_link(testkit::KstPath(), copy, ec);
  if (ec) std::filesystem::copy_file(testkit::KstPath(), copy);
  KstOptions options;
  // Set up by hand because the fixture's Kst has no way to name another program to run.
  options.program = copy;
  options.home = Kestrine();
  options.env = {{"HOME", Home()}, {"KESTRINE_ROOT", Root()}};
  auto r = RunKst({"install-host"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Inside single quotes the shell has no escape, so the quote in the name is written as '\'':
  // close, a quote by itself, open again. The blank needs nothing, as it stays inside the quotes.
  EXPECT_NE(Slurp(Kestrine() + "/kst")
                .find("'" + tmp_.Sub("it'\\''s here") + "/kst'"),
            std::string::npos);
  // The shim runs that copy: asked for its version, it answers.
  RunOptions shim;
  // Starting the script itself, not kst, shows that a shell reads the quoted path back as one
  // word.
  shim.argv = {Kestrine() + "/kst", "--version"};
  auto version = RunProcess(shim);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->exit_code, 0) << version->err;
  EXPECT_EQ(version->out, RunKst({"--version"}).out);
  // The host script hands the browser's words on to `kst native`, which
  // ends with its input.
  RunOptions host;
  // The argument is passed to show that the script accepts what follows its own words. The time
  // limit keeps the test from waiting for good should the host not end with its input.
  host.argv = {Kestrine() + "/native-host.sh", "chrome-extension://x/"};
  host.set_env = {{"KESTRINE_HOME", Kestrine()}};
  host.timeout = std::chrono::seconds(20);
  auto ended = RunProcess(host);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited && ended->exit_code == 0) << ended->err;
  // `kst native` started a hub in this home; it must not outlive the test.
  EXPECT_EQ(RunKst({"stop"}, options).exit_code, 0);
}

// A user who may not make the default home private takes the refusal's
// other remedy, KESTRINE_HOME. The browser starts the registered host with
// the desktop session's environment, and an agent may run the shim from
// anywhere: neither has the variable. The scripts written for such a home
// name it, quoted whatever it holds, and reach its hub without it; the
// default home's scripts stay the two lines alone. kst uninstall takes the
// host away as it does the default home's.
TEST_F(InstallTest, AnotherHomesScriptsReachItsHubWithoutTheVariable) {
  ASSERT_EQ(mkdir(Home().c_str(), 0700), 0);
  ASSERT_EQ(chmod(Home().c_str(), 0777), 0);  // ~/.kestrine is refused
  const std::string other = tmp_.Sub("it's a home");
  // Kst also passes the default home in options.home; this entry is meant to win over it, and the
  // scripts checked below are looked for in the other home.
  env_ = {{"KESTRINE_HOME", other}};
  // Stops the hub on whatever way the test ends, as a failed ASSERT returns early. It dials the
  // socket first, so after the test has stopped the hub itself there is nothing more to run.
  struct StopsItsHub {
    std::string home;
    ~StopsItsHub() {
      if (testkit::LineClient::Dial(home + "/hub.sock")) {
        KstOptions options;
        options.home = home;
        RunKst({"stop"}, options);
      }
    }
  } stops{other};
  auto installed = Kst({"install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const std::string self = std::filesystem::canonical(testkit::KstPath());
  // The line expected only for a home that isn't the default, quoted as the program's path is: the
  // quote in "it's a home" becomes '\''.
  const std::string named =
      "export KESTRINE_HOME='" + tmp_.Sub("it'\\''s a home") + "'\n";
  EXPECT_EQ(Slurp(other + "/native-host.sh"),
            "#!/bin/sh\n" + named + "exec '" + self + "' native \"$@\"\n");
  EXPECT_EQ(Slurp(other + "/kst"),
            "#!/bin/sh\n" + named + "exec '" + self + "' \"$@\"\n");
  Result<js::Value> manifest = js::Parse(Slurp(ChromeManifest()));
  ASSERT_TRUE(manifest) << Slurp(ChromeManifest());
  // The path is read out of the manifest, so the host started below is the one a browser would
  // start, not one the test put together by itself.
  const std::string host = js::Str(js::Get(*manifest, "path"));
  EXPECT_EQ(host, other + "/native-host.sh");

  // The host, as the browser starts it, reaches a hub of that home.
  {
    testkit::NativeBrowser browser({host, Home()});
    // The host speaks first: hub_up has to arrive before the test has sent anything. Only then is
    // the request sent, and its empty list comes from a home that has no sessions yet.
    ASSERT_EQ(browser.Next().value_or("nothing"), R"({"type":"hub_up"})");
    browser.Send(R"({"id":1,"op":"sessions"})");
    EXPECT_EQ(js::Stringify(browser.Reply(1)), R"({"replyTo":1,"result":[]})");
    // The end of its input ends the host with status 0. The hub it started keeps running, which
    // the steps below rely on.
    browser.CloseInput();
    EXPECT_EQ(browser.Exit(), std::optional<int>(0)) << browser.Err();
  }
  // Had the script lost the home's name, the host would have gone to the default home; nothing may
  // have been made there.
  EXPECT_FALSE(Exists(Kestrine()));
  // The hub's own lock file gives its process id. The status line below must show the same one, so
  // the shim has to reach this hub and not some other.
  const std::string hub_pid = testkit::ReadOrMissing(other + "/hub.lock");

  // So does the shim, run where nobody set the variable.
  RunOptions shim;
  // An environment without kst's own variables, so the export line in the script is the only thing
  // that can lead the shim to this home.
  shim.set_env = testkit::WithoutKestrine(Home());
  shim.timeout = std::chrono::seconds(30);
  shim.argv = {other + "/kst", "status"};
  Result<ProcessResult> status = RunProcess(shim);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << status->err;
  EXPECT_TRUE(status->out.starts_with("hub pid " + hub_pid + " · "))
      << status->out << " (hub.lock: " << hub_pid << ")";
  shim.argv = {other + "/kst", "stop"};
  Result<ProcessResult> stop = RunProcess(shim);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->exit_code, 0) << stop->err;
  // Dialling must fail now, which shows that stop reached this home's hub and that it was gone by
  // the time the shim returned.
  EXPECT_FALSE(testkit::LineClient::Dial(other + "/hub.sock"));
  EXPECT_FALSE(Exists(Kestrine()));

  auto removed = Kst({"uninstall"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  // Uninstall takes the manifest and the script it points at together, so no browser is left with
  // a host that isn't there. The shim stays.
  EXPECT_FALSE(Exists(ChromeManifest()));
  EXPECT_FALSE(Exists(other + "/native-host.sh"));
  EXPECT_TRUE(Exists(other + "/kst"));

  // The default home, whether KESTRINE_HOME names it or is unset.
  ASSERT_EQ(chmod(Home().c_str(), 0700), 0);
  for (const std::optional<std::string>& variable :
       {std::optional<std::string>(Kestrine()), std::optional<std::string>()}) {
    SCOPED_TRACE(variable ? "named" : "unset");
    // An entry without a value takes the variable away, overriding the home Kst passes, so in the
    // second pass kst has to work out the default from HOME. Both passes must give scripts without
    // the export line.
    env_ = {{"KESTRINE_HOME", variable}};
    auto again = Kst({"install-host"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(Slurp(Kestrine() + "/native-host.sh"),
              "#!/bin/sh\nexec '" + self + "' native \"$@\"\n");
    EXPECT_EQ(Slurp(Kestrine() + "/kst"),
              "#!/bin/sh\nexec '" + self + "' \"$@\"\n");
  }
  env_.clear();
}

TEST_F(InstallTest, RegistrationFailsWithoutAReadableExtension) {
  struct Case {
    std::string name;
    std::optional<std::string> root;  // KESTRINE_ROOT; "" for none
    std::string manifest;             // written when a root is given
    std::string want_err;
    std::string want_id;  // the unpacked id, when registration works
  };
  const std::string other = tmp_.Sub("other");
  // With no package root found, where kst looked, the variable that names
  // one, and where the published extension is.
  const std::string looked =
      std::filesystem::canonical(testkit::KstPath()).parent_path();
  // The messages are put together from shared parts: this opening, a middle that says where kst
  // looked or what KESTRINE_ROOT names, and the two closing hints.
  const std::string none_found =
      "kst: no Kestrine package found: registering the browser needs one, "
      "as it carries the browser extension and the agents' plugins.\n";
  const std::string point_and_published =
      "  Point KESTRINE_ROOT at a package's folder: "
      "KESTRINE_ROOT=<folder> kst install ...\n"
      "  The browser extension is published at "
      "https://chromewebstore.google.com/detail/" +
      std::string(install::kPublishedExtensionID) + "\n";
  // A folder KESTRINE_ROOT names that holds no package, as the quick start
  // typed without one: the same words, naming that folder.
  auto holds_none = [&](const std::string& folder) {
    return none_found + "  KESTRINE_ROOT names " + folder +
           ", which holds no package: a package's folder has a package.json "
           "that names \"@qorbit/cli\", beside extension/manifest.json.\n" +
           point_and_published;
  };
  const std::string missing = tmp_.Sub("kestrine-package");
  const std::string empty = tmp_.Sub("empty");
  // The extension folder is there but has no manifest in it, so the folder alone must not pass for
  // a package.
  std::filesystem::create_directories(empty + "/extension");
  // The first four cases must fail. In the last, registration goes through: the id is then the one
  // derived from the word "undefined" in place of a key, so a manifest is written with that id in
  // it.
  const Case cases[] = {
      {"no package root", "", "",
       none_found + "  kst looked in " + looked +
           " and every folder above it for a folder whose package.json "
           "names \"@qorbit/cli\", beside extension/manifest.json.\n" +
           point_and_published,
       ""},
      {"KESTRINE_ROOT names a folder that is not there", missing, "",
       holds_none(missing), ""},
      {"KESTRINE_ROOT names a folder without a manifest", empty, "",
       holds_none(empty), ""},
      {"a manifest that is no JSON", other, "{",
       "kst: can't read " + other + "/extension/manifest.json\n", ""},
      {"an empty manifest", other, "", "",
       install::ExtensionIDFromKey("undefined")},
  };
  for (const Case& c : cases) {
    // Scripts or a manifest left by the case before would meet or spoil the checks below, so both
    // places start empty.
    std::filesystem::remove_all(Kestrine());
    std::filesystem::remove_all(H(".config"));
    if (c.root == other)
      tmp_.Write("other/extension/manifest.json", c.manifest);
    auto r = Kst({"install-host"}, c.root);
    // The scripts are written first, whatever follows.
    EXPECT_TRUE(Exists(Kestrine() + "/native-host.sh")) << c.name;
    EXPECT_TRUE(Exists(Kestrine() + "/kst")) << c.name;
    EXPECT_EQ(r.err, c.want_err) << c.name;
    // No wanted id means that registration must fail: status 1, nothing on standard output and no
    // manifest, even though the scripts are already in place.
    if (c.want_id.empty()) {
      EXPECT_EQ(r.exit_code, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_FALSE(Exists(ChromeManifest())) << c.name;
    } else {
      EXPECT_EQ(r.exit_code, 0) << c.name;
      EXPECT_NE(Slurp(ChromeManifest()).find(c.want_id), std::string::npos)
          << c.name;
    }
  }
}

TEST_F(InstallTest, InstallAllAgentsThenUninstall) {
  // The user's own opencode TUI settings, kept around ours.
  Put(".config/opencode/tui.json",
      R"({"theme":"x","plugin":["their-plugin",["/old/opencode-plugin/tui.js",{"a":1}]]})");
  // --claude repeats what --all-agents already covers; the log below must still show a single
  // round of commands.
  auto r = Kst({"install", "--all-agents", "--claude"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The fake claude fails "mcp remove", yet the marketplace and plugin commands follow, so that
  // failure doesn't stop the install. pi and opencode have no lines here: they are set up through
  // files and their programs are not run.
  EXPECT_EQ(AgentsLog(),
            "claude mcp remove --scope user kestrine\n"
            "claude plugin marketplace add " +
                Root() +
                "\n"
                "claude plugin install kestrine@kestrine\n"
                "claude plugin update kestrine@kestrine\n");
  EXPECT_NE(r.out.find("Native host registered for extension " +
                       std::string(install::kPublishedExtensionID) + " and " +
                       std::string(testkit::kExtensionID) + ":\n  " +
                       ChromeManifest() + "\n\nNext:\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Restart Claude Code sessions (or run /reload-plugins) "
                       "to pick it up.\n"),
            std::string::npos);
  // The pi extension is a link into the package root, not a copy, so what pi loads is whatever
  // that folder holds.
  EXPECT_EQ(std::filesystem::read_symlink(H(".pi/agent/extensions/kestrine")),
            Root() + "/pi-extension");
  const std::string loader = H(".config/opencode/plugins/kestrine.js");
  EXPECT_EQ(Slurp(loader),
            "// kestrine: written by `kst install --opencode`, removed by `kst "
            "uninstall`.\nexport { default } from \"file://" +
                Root() + "/opencode-plugin/server.js\";\n");
  EXPECT_EQ(Mode(loader), 0644);
  // Starting from the settings written above, the schema is added, the theme and the user's plugin
  // stay, and the old entry, a path with options in a list, gives way to the plain path in this
  // package root. It is recognised as ours although its folder was another one.
  const std::string tui_want = "{\n  \"$schema\": \"" +
                               std::string(install::kOpencodeTuiSchema) +
                               "\",\n  \"theme\": \"x\",\n  \"plugin\": [\n    "
                               "\"their-plugin\",\n    \"" +
                               Root() + "/opencode-plugin/tui.js\"\n  ]\n}\n";
  EXPECT_EQ(Slurp(H(".config/opencode/tui.json")), tui_want);

  // Every agent is in place and current now.
  auto status = Kst({"agents"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const std::string all_set =
      R"({"found":true,"installed":true,"current":true,"off":false,"command":true})";
  EXPECT_EQ(status.out, R"({"claude":)" + all_set + R"(,"pi":)" + all_set +
                            R"(,"opencode":)" + all_set + "}\n");
  // With all three agents in place and current there is nothing to do, so both lists are empty.
  // The agents field is the same object that the plain command prints; substr cuts off its line
  // feed to fit it inside this one.
  auto connect = Kst({"agents", "--connect"});
  ASSERT_EQ(connect.exit_code, 0) << connect.err;
  EXPECT_EQ(
      connect.out,
      R"({"connected":[],"updated":[],"failed":{},"skipped":{},"agents":)" +
          status.out.substr(0, status.out.size() - 1) + "}\n");

  // A second install leaves one TUI entry of ours.
  ASSERT_EQ(Kst({"install", "--opencode"}).exit_code, 0);
  EXPECT_EQ(Slurp(H(".config/opencode/tui.json")), tui_want);

  // Things of the user's own that carry our old names stay.
  Put("cursor/notes.txt", "mine");
  Put(".pi/agent/extensions/other/index.ts", "mine");
  auto gone = Kst({"uninstall"});
  ASSERT_EQ(gone.exit_code, 0) << gone.err;
  // The whole output is pinned, so it also shows what is not claimed: neither the pi link nor the
  // shim is reported as removed, and for the Claude Code plugin the user is only told the command
  // to run.
  EXPECT_EQ(gone.out, "removed " + ChromeManifest() + "\n" + "removed " +
                          loader + "\n" +
                          "removed kestrine's TUI plugin from " +
                          H(".config/opencode/tui.json") + "\n" +
                          "Native host removed. (The Claude Code plugin: "
                          "`claude plugin uninstall kestrine@kestrine`.)\n");
  EXPECT_FALSE(Exists(ChromeManifest()));
  EXPECT_FALSE(Exists(Kestrine() + "/native-host.sh"));
  EXPECT_FALSE(Exists(loader));
  // Just our entry goes. The schema line that install added stays, as does the file itself.
  EXPECT_EQ(Slurp(H(".config/opencode/tui.json")),
            "{\n  \"$schema\": \"" + std::string(install::kOpencodeTuiSchema) +
                "\",\n  \"theme\": \"x\",\n  \"plugin\": [\n    "
                "\"their-plugin\"\n  ]\n}\n");
  // Left in place: the shim, the pi link, the Claude Code plugin, and all
  // of the user's.
  EXPECT_TRUE(Exists(Kestrine() + "/kst"));
  EXPECT_TRUE(Exists(H(".pi/agent/extensions/kestrine")));
  EXPECT_TRUE(Exists(H(".claude/plugins/installed_plugins.json")));
  EXPECT_EQ(Slurp(H("cursor/notes.txt")), "mine");
  EXPECT_EQ(Slurp(H(".pi/agent/extensions/other/index.ts")), "mine");
}

TEST_F(InstallTest, OpencodeFilesOfSomebodyElseAreNeverEdited) {
  // A TUI file with comments: the loader is written, the file is not, and
  // the closing message says what to add by hand.
  const std::string jsonc =
      Put(".config/opencode/tui.jsonc", "{\n  // mine\n  \"plugin\": []\n}\n");
  auto r = Kst({"install", "--opencode"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Exists(H(".config/opencode/plugins/kestrine.js")));
  // Nor may kst get round the commented file by starting a tui.json next to it.
  EXPECT_FALSE(Exists(H(".config/opencode/tui.json")));
  EXPECT_EQ(Slurp(jsonc), "{\n  // mine\n  \"plugin\": []\n}\n");
  // The match begins with the end of the message before it, so the advice must come right after
  // that, with the entry quoted as it has to stand in the list.
  EXPECT_NE(r.out.find("  with their screenshots as images.\n  " + jsonc +
                       " has comments, so kestrine didn't edit it. Add this "
                       "to its \"plugin\" list for chips:\n    \"" +
                       Root() + "/opencode-plugin/tui.js\"\n"),
            std::string::npos)
      << r.out;

  // A loader that is not ours: an error line, but no failure, and neither
  // install nor uninstall touches it.
  const std::string theirs =
      Put(".config/opencode/plugins/kestrine.js", "export default {}\n");
  auto again = Kst({"install", "--opencode"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "Not replacing " + theirs + ": it isn't kestrine's.\n");
  auto gone = Kst({"uninstall"});
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_EQ(Slurp(theirs), "export default {}\n");
  EXPECT_EQ(Slurp(jsonc), "{\n  // mine\n  \"plugin\": []\n}\n");
}

TEST_F(InstallTest, AMissingClaudeDoesNotStopTheOtherAgents) {
  RemoveProgram("claude");
  auto r = Kst({"install", "--all-agents"});
  // Status 1 reports that one agent failed; the checks below show that the others were set up all
  // the same.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Could not install the Claude Code plugin: Claude Code isn't "
            "installed (no `claude` command found).\n");
  EXPECT_TRUE(Exists(H(".pi/agent/extensions/kestrine")));
  EXPECT_TRUE(Exists(H(".config/opencode/plugins/kestrine.js")));

  // A claude that fails: its own words, then the same.
  AddProgram("claude", kFakeClaude);
  // While this file exists the fake claude logs each command and then fails. "mcp remove" fails as
  // well, but the error shown is that of "marketplace add", the first command whose failure
  // counts.
  Put("claude-fails", "");
  auto failing = Kst({"install", "--claude"});
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_EQ(failing.err,
            "Could not install the Claude Code plugin: Command failed: claude "
            "plugin marketplace add " +
                Root() + "\n");
}

TEST_F(InstallTest, RemovedIntegrationsInstallNothing) {
  // Typed as muse, then codex, but the message lists codex first because InstallCmd walks its own
  // table. One removed name is enough to refuse the whole command, so --pi is not acted on either.
  auto r = Kst({"install", "--muse", "--pi", "--codex"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "--codex, --muse: removed. kestrine now connects Claude Code "
            "(--claude), pi (--pi) and opencode (--opencode).\n"
            "Any other agent: pick to the Clipboard and paste, or have it run "
            "`kst read <pick-id>` / `kst snapshot <pick-id>` (run `kst`).\n"
            "`kst uninstall` removes what an older `kst install --codex "
            "--muse` set up.\n");
  // Not even kst's home is made: the refusal comes before install::Install is called.
  EXPECT_FALSE(Exists(Kestrine()));
  EXPECT_FALSE(Exists(H(".pi")));
}

TEST_F(InstallTest, APiFolderOfTheUsersOwnIsLeftAlone) {
  const std::string mine =
      Put(".pi/agent/extensions/kestrine/index.ts", "mine");
  auto r = Kst({"install", "--pi"});
  // A real folder in the link's place fails the command, unlike an opencode loader that isn't
  // kestrine's, which gives an error line and status 0.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Could not install the pi extension: " +
                       H(".pi/agent/extensions/kestrine") +
                       " isn't a link kestrine made, so it was left alone.\n");
  EXPECT_EQ(Slurp(mine), "mine");

  // Switching pi off has nothing of kestrine's to remove here. That is not an error: the field is
  // null and the status 0, and the folder stays.
  auto off = Kst({"agents", "--off", "pi"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(js::Get(Json(off), "error"), js::Value(js::null));
  EXPECT_EQ(Slurp(mine), "mine");

  // A link of ours is replaced, whatever it pointed at.
  std::filesystem::remove_all(H(".pi/agent/extensions/kestrine"));
  // The target is never made, so the link points at nothing. Install must still see that a link
  // stands there and replace it.
  std::filesystem::create_directory_symlink(tmp_.Sub("elsewhere"),
                                            H(".pi/agent/extensions/kestrine"));
  auto relinked = Kst({"install", "--pi"});
  EXPECT_EQ(relinked.exit_code, 0) << relinked.err;
  EXPECT_EQ(std::filesystem::read_symlink(H(".pi/agent/extensions/kestrine")),
            Root() + "/pi-extension");
}

TEST_F(InstallTest, AgentsSwitchOffAndOn) {
  ASSERT_EQ(Kst({"install", "--pi"}).exit_code, 0);
  auto off = Kst({"agents", "--off", "pi"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  const js::Value switched = Json(off);
  // The result names the agent and its new state, and holds the state of all agents as it is after
  // the switch. The null error is what makes the command end with status 0.
  EXPECT_EQ(js::Get(switched, "agent"), js::Value("pi"));
  EXPECT_EQ(js::Get(switched, "off"), js::Value(true));
  EXPECT_EQ(js::Get(switched, "error"), js::Value(js::null));
  EXPECT_EQ(js::Get(switched, "agents", "pi", "off"), js::Value(true));
  EXPECT_EQ(js::Get(switched, "agents", "pi", "installed"), js::Value(false));
  // The note about the removed link goes to standard error, so that standard output stays one line
  // of JSON.
  EXPECT_EQ(off.err, "removed " + H(".pi/agent/extensions/kestrine") + "\n");
  EXPECT_FALSE(Exists(H(".pi/agent/extensions/kestrine")));
  EXPECT_EQ(Slurp(Kestrine() + "/agents.json"),
            "{\n  \"off\": [\n    \"pi\"\n  ]\n}\n");

  // Switched off and named for later: off wins; nothing is set up.
  auto connect = Kst({"agents", "--connect", "--except", "claude, pi"});
  ASSERT_EQ(connect.exit_code, 0) << connect.err;
  EXPECT_EQ(js::Get(Json(connect), "skipped"),
            js::Value(js::NewObject("claude", "later", "pi", "off")));
  // opencode is connected without being named, as connecting covers each agent that is found and
  // not skipped.
  EXPECT_EQ(js::Get(Json(connect), "connected"),
            js::Value(js::Array{js::Value("opencode")}));
  EXPECT_FALSE(Exists(H(".pi/agent/extensions/kestrine")));

  // Unknown names and numbers in the file are ignored, then dropped.
  Put(".kestrine/agents.json", R"({"keep":1,"off":["pi","bogus",3,"claude"]})");
  auto on = Kst({"agents", "--on", "pi"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_EQ(js::Get(Json(on), "off"), js::Value(false));
  // From the list above pi goes because it was switched on, "bogus" and 3 because they name no
  // agent, and claude stays. The key "keep" means nothing here but is carried over.
  EXPECT_EQ(Slurp(Kestrine() + "/agents.json"),
            "{\n  \"keep\": 1,\n  \"off\": [\n    \"claude\"\n  ]\n}\n");
  // Switching on only takes the name off the list; setting the agent up is left to a later install
  // or connect.
  EXPECT_FALSE(Exists(H(".pi/agent/extensions/kestrine")));  // not re-made

  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  // A missing name is shown as "undefined". In the second case --off takes the next word as its
  // value even though that word looks like an option. cursor has a program in bin but is not among
  // the three agents.
  const Case bad[] = {
      {{"agents", "--off"},
       "kst: unknown agent undefined (claude, pi, opencode)\n"},
      {{"agents", "--off", "--on", "pi"},
       "kst: unknown agent --on (claude, pi, opencode)\n"},
      {{"agents", "--on", "cursor"},
       "kst: unknown agent cursor (claude, pi, opencode)\n"},
  };
  for (const Case& c : bad) {
    auto r = Kst(c.args);
    // A name that is refused is an ordinary error, with the "kst: " prefix and no JSON. A
    // switch-off that fails half way does print its JSON, as the next test shows.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want_err);
  }
}

TEST_F(InstallTest, ConnectSkipsClaudeWithoutItsProgram) {
  RemoveProgram("claude");
  RemoveProgram("pi");
  RemoveProgram("opencode");
  // The settings folder is enough for Claude Code to count as found, while connecting it needs the
  // program, hence the reason given. pi and opencode have neither folder nor program, so they are
  // not mentioned at all.
  std::filesystem::create_directories(H(".claude"));
  auto r = Kst({"agents", "--connect"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out.substr(0, r.out.find(",\"agents\"")),
      R"({"connected":[],"updated":[],"failed":{},"skipped":{"claude":"no claude command"})");

  // A claude whose plugin points at another package root is updated; one
  // that fails shows its error; a switch-off that fails makes the command
  // fail after its JSON.
  AddProgram("claude", kFakeClaude);
  // The plugin is listed, but no marketplace file ties it to this package root yet. So it is
  // reported as updated, not as newly connected.
  Put(".claude/plugins/installed_plugins.json",
      R"({"plugins":{"kestrine@kestrine":[]}})");
  auto updated = Kst({"agents", "--connect"});
  EXPECT_EQ(js::Get(Json(updated), "updated"),
            js::Value(js::Array{js::Value("claude")}));
  Put("claude-fails", "");
  // The connect before had the fake claude record this package root as the source. Clearing that
  // makes the plugin out of date again; otherwise nothing would be run and there would be no
  // failure to see.
  Put(".claude/plugins/known_marketplaces.json", "{}");
  auto failed = Kst({"agents", "--connect"});
  EXPECT_EQ(js::Get(Json(failed), "failed"),
            js::Value(js::NewObject(
                "claude",
                "Could not install the Claude Code plugin: Command "
                "failed: claude plugin marketplace add " +
                    Root())));
  // The error comes back inside the JSON, and AgentsCmd turns it into status 1 after printing, so
  // the caller gets both.
  auto off = Kst({"agents", "--off", "claude"});
  EXPECT_EQ(off.exit_code, 1);
  EXPECT_EQ(
      js::Get(Json(off), "error"),
      js::Value("Command failed: claude plugin uninstall kestrine@kestrine"));
}

// A set-up whose source is not in the package root fails and says so; it
// never leaves a link or entry pointing at nothing behind.
TEST_F(InstallTest, AgentsWhoseSourceIsMissingFailToConnect) {
  std::filesystem::create_directories(H(".claude"));
  std::filesystem::create_directories(H(".pi"));
  std::filesystem::create_directories(H(".config/opencode"));
  const std::string partial = tmp_.Sub("partial");
  testkit::WritePackageRoot(partial);
  // Just these two are taken away: the marketplace and server.js stay. So claude can still be
  // connected, and opencode has one of its two files but not the other.
  std::filesystem::remove_all(partial + "/pi-extension");
  std::filesystem::remove(partial + "/opencode-plugin/tui.js");
  struct Case {
    std::string root;  // KESTRINE_ROOT; "" for none
    js::Value failed;
    js::Array connected;
  };
  const std::string none = " in the package root: this kst has none";
  const Case cases[] = {
      {"",
       js::NewObject(
           "claude",
           "Could not install the Claude Code plugin: can't find the plugin "
           "marketplace" +
               none,
           "pi",
           "Could not install the pi extension: can't find pi-extension" + none,
           "opencode",
           "Could not set up opencode: can't find opencode-plugin/server.js" +
               none),
       {}},
      {partial,
       js::NewObject("pi",
                     "Could not install the pi extension: can't find "
                     "pi-extension in the package root " +
                         partial,
                     "opencode",
                     "Could not set up opencode: can't find "
                     "opencode-plugin/tui.js in the package root " +
                         partial),
       {js::Value("claude")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // Without claude's plugin files each case starts with Claude Code not connected, and the
    // second case can expect it in "connected". On the first pass there is nothing to remove,
    // which is not an error.
    std::filesystem::remove_all(H(".claude/plugins"));
    auto r = Kst({"agents", "--connect"}, c.root);
    // Agents that can't be connected are listed under "failed" and leave the status at 0, since
    // the result as a whole has no error.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const js::Value result = Json(r);
    EXPECT_EQ(js::Get(result, "failed"), c.failed);
    EXPECT_EQ(js::Get(result, "connected"), js::Value(c.connected));
    EXPECT_FALSE(Exists(H(".pi/agent/extensions/kestrine")));
    // In the second case server.js is there and only tui.js is not, yet neither the loader nor the
    // settings entry may appear: opencode is set up whole or not at all.
    EXPECT_FALSE(Exists(H(".config/opencode/plugins/kestrine.js")));
    EXPECT_FALSE(Exists(H(".config/opencode/tui.json")));
    EXPECT_EQ(js::Get(result, "agents", "pi", "installed"), js::Value(false));
  }
  // With no package root the path would be empty and the logged command would end in a blank. Its
  // absence shows that claude was not called with nothing to add.
  EXPECT_EQ(AgentsLog().find("plugin marketplace add \n"), std::string::npos)
      << AgentsLog();

  // The same lack makes install fail: here pi was asked for by name, so the status is 1, where
  // connect above ended with 0.
  auto install = Kst({"install", "--pi"}, partial);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.err,
            "Could not install the pi extension: can't find pi-extension in "
            "the package root " +
                partial + "\n");
  EXPECT_FALSE(Exists(H(".pi/agent/extensions/kestrine")));
}

TEST_F(InstallTest, TheOldPromptHookGoesOnlyWithABackup) {
  // QuoteString gives the command as a JSON string with its quotes, so it can be spliced straight
  // into the settings text. This one ends in a blank and the next test's does not; both must be
  // known as the old hook.
  const std::string old_hook =
      js::QuoteString("node " + Root() + "/bin/kst.js hook ");
  const std::string settings_path = H(".claude/settings.json");
  // Three groups under one event: an empty one of the user's, one that holds the user's handler
  // beside ours, and one with ours alone. Only the last may disappear as a whole.
  const std::string with_ours =
      R"({"env":{"K":"v"},"hooks":{"UserPromptSubmit":[{"hooks":[]},{"matcher":"x","hooks":[{"command":"mine"},{"command":)" +
      old_hook + R"(}]},{"hooks":[{"command":)" + old_hook + R"(}]}]}})";

  // The backup cannot be written (a folder stands there): the settings stay
  // as they were and the install fails.
  Put(".claude/settings.json", with_ours);
  std::filesystem::create_directories(settings_path + ".bak-kestrine");
  auto blocked = Kst({"install", "--claude"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.err.find("kst: Could not back up " + settings_path +
                             ", so it was left as it was: EISDIR"),
            std::string::npos)
      << blocked.err;
  EXPECT_EQ(Slurp(settings_path), with_ours);
  // The failed backup stops the install before the plugin is put in place. The check also holds
  // when no command ran at all, since a log that isn't there reads as "<missing>".
  EXPECT_EQ(AgentsLog().find("plugin install"), std::string::npos);
  // The folder is empty, so remove deletes it and the next run can write its backup under that
  // name.
  std::filesystem::remove(settings_path + ".bak-kestrine");

  auto r = Kst({"install", "--claude"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The backup holds the original text byte for byte, while the settings file itself is written
  // anew with indentation.
  EXPECT_EQ(Slurp(settings_path + ".bak-kestrine"), with_ours);
  EXPECT_NE(
      r.out.find("Removed the old Kestrine prompt hook from " + settings_path +
                 " (backup: settings.json.bak-kestrine)\n"),
      std::string::npos);
  // The user's empty group and own handler stay.
  EXPECT_EQ(Slurp(settings_path),
            "{\n  \"env\": {\n    \"K\": \"v\"\n  },\n  \"hooks\": {\n    "
            "\"UserPromptSubmit\": [\n      {\n        \"hooks\": []\n      "
            "},\n      {\n        \"matcher\": \"x\",\n        \"hooks\": [\n"
            "          {\n            \"command\": \"mine\"\n          }\n"
            "        ]\n      }\n    ]\n  }\n}\n");

  struct Case {
    std::string name, settings, want_err;
  };
  // With no hook of ours to take out, the settings must not be written at all: they stay in their
  // compact form and no backup is made. Text that can't be parsed also stays, and the install then
  // fails; its nine characters are the nine bytes in the message.
  const Case untouched[] = {
      {"only an empty group of the user's",
       R"({"hooks":{"UserPromptSubmit":[{"hooks":[]}]}})", ""},
      {"not JSON", R"({"hooks":)", "kst: Unexpected token in JSON (9 bytes)\n"},
  };
  for (const Case& c : untouched) {
    // A backup left by an earlier run would make the last check of this loop fail for the wrong
    // reason.
    std::filesystem::remove(settings_path + ".bak-kestrine");
    Put(".claude/settings.json", c.settings);
    auto run = Kst({"install", "--claude"});
    EXPECT_EQ(run.exit_code, c.want_err.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(run.err, c.want_err) << c.name;
    EXPECT_EQ(Slurp(settings_path), c.settings) << c.name;
    EXPECT_FALSE(Exists(settings_path + ".bak-kestrine")) << c.name;
  }
}

TEST_F(InstallTest, TheBackupIsANewFileAsPrivateAsTheSettings) {
  const std::string old_hook =
      js::QuoteString("node " + Root() + "/bin/kst.js hook");
  const std::string settings_path = H(".claude/settings.json");
  const std::string backup = settings_path + ".bak-kestrine";
  // The settings hold a key, so the user keeps them to themselves.
  const std::string with_ours =
      R"({"env":{"ANTHROPIC_API_KEY":"sk-secret"},"hooks":{"UserPromptSubmit":[{"hooks":[{"command":)" +
      old_hook + "}]}]}}";
  const std::string bashrc = Put(".bashrc", "# the user's shell\n");

  struct Case {
    std::string name;
    std::function<void()> plant;  // what stands at the backup's name
  };
  // An ASSERT in a lambda returns from the lambda alone, so if planting goes wrong the failure is
  // recorded but the rest of the case still runs.
  const Case cases[] = {
      {"a link planted to lead the copy over another file",
       [&] { ASSERT_EQ(symlink(bashrc.c_str(), backup.c_str()), 0); }},
      {"an old backup anyone may read",
       [&] {
         Put(".claude/settings.json.bak-kestrine", "{}");
         ASSERT_EQ(chmod(backup.c_str(), 0644), 0);
       }},
  };
  for (const Case& c : cases) {
    // For a link, remove deletes the link and not the file it leads to. This also clears the
    // backup that the case before left.
    std::filesystem::remove(backup);
    // The run before took our hook out, so the text is written again for each case, and the mode
    // is set after it so that the backup has a private file to take after.
    Put(".claude/settings.json", with_ours);
    ASSERT_EQ(chmod(settings_path.c_str(), 0600), 0);
    c.plant();
    auto r = Kst({"install", "--claude"});
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    // The copy must not have gone through the planted link, which would have overwritten this file
    // with the settings.
    EXPECT_EQ(Slurp(bashrc), "# the user's shell\n") << c.name;
    // The link itself must be gone, with a regular file in its place.
    EXPECT_FALSE(std::filesystem::is_symlink(backup)) << c.name;
    EXPECT_EQ(Slurp(backup), with_ours) << c.name;
    // The mode follows the settings, not what stood at the name before: in the second case that
    // was 0644, and writing into the old file would have kept it.
    EXPECT_EQ(Mode(backup), 0600) << c.name;
    EXPECT_EQ(Mode(settings_path), 0600) << c.name;
    // Our handler was the only one, so its group, the event and the whole "hooks" object go with
    // it. In the test before, the user's own groups kept them in place.
    EXPECT_EQ(Slurp(settings_path),
              "{\n  \"env\": {\n    "
              "\"ANTHROPIC_API_KEY\": \"sk-secret\"\n"
              "  }\n}\n")
        << c.name;
  }
}

TEST_F(InstallTest, UninstallTakesAwayOnlyOlderIntegrationsOfOurs) {
  const std::string shim = Kestrine() + "/kst";
  // The command as the older integrations hold it, the shim's path in single quotes and then
  // "hook", made into a JSON string ready to be put into the files below.
  const std::string ours = js::QuoteString("'" + shim + "' hook");
  // Codex: an old MCP server and a hook beside the user's.
  Put(".codex/config.toml",
      "model = \"o3\"\n[mcp_servers.kestrine]\ncommand = \"" + shim +
          "\"\nargs = [\"mcp\"]\n[mcp_servers.kestrine.env]\nA = \"1\"\n"
          "[hooks.state.\"" +
          H(".codex/hooks.json") +
          ":user_prompt_submit:0:1\"]\nseen = true\n[other]\nb = 2\n");
  // Our handler is the second one in the first group. That agrees with the 0:1 at the end of the
  // state table's key above, a table that has to go along with the handler.
  Put(".codex/hooks.json",
      R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"command":"theirs"},{"command":)" +
          ours + "}]}]}}");
  // Cursor: an MCP server, hooks, a status line; Muse Code: a hook.
  Put(".cursor/mcp.json", R"({"mcpServers":{"kestrine":{"command":")" + shim +
                              R"(","args":["mcp"]},"other":{"command":"x"}}})");
  // Here the handlers stand directly under their event, with no groups between. Ours is the only
  // one under its event, so the event goes too, while "stop" stays.
  Put(".cursor/hooks.json",
      R"({"version":1,"hooks":{"beforeSubmitPrompt":[{"command":)" + ours +
          R"(}],"stop":[{"command":"theirs"}]}})");
  Put(".cursor/cli-config.json",
      R"({"statusLine":{"command":)" + ours + R"(},"x":1})");
  Put(".config/muse/settings.json",
      R"({"hooks":{"Stop":[{"hooks":[{"command":)" + ours + "}]}]}}");
  // Skills: ours goes, a user's skill of the same name stays.
  Put(".agents/skills/kestrine/SKILL.md",
      "---\nname: kestrine\n---\nRun `kst snapshot <id>`.\n");
  Put(".cursor/skills/kestrine/SKILL.md", "---\nname: kestrine\n---\nmine\n");
  // The old state in the system's home directory.
  Put(".kestrine/cursor/state.json", "{}");
  // One key to remove and one to keep, so the file has to be edited and not deleted. The two files
  // after it go as a whole.
  Put(".kestrine/config.json", R"({"cmuxSocketPassword":"pw","keep":true})");
  Put(".kestrine/codex-chips.json", "[]");
  Put(".kestrine/cmux-queued.json", "[]");

  auto r = Kst({"uninstall"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Three tables are cut: the server, its env table and the hook state. The lines before and after
  // them keep their text and order.
  EXPECT_EQ(Slurp(H(".codex/config.toml")), "model = \"o3\"\n[other]\nb = 2\n");
  // Only our handler leaves the group, which stays because the user's handler is still in it.
  EXPECT_EQ(Slurp(H(".codex/hooks.json")),
            "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        "
            "\"hooks\": [\n          {\n            \"command\": \"theirs\"\n"
            "          }\n        ]\n      }\n    ]\n  }\n}\n");
  EXPECT_EQ(Slurp(H(".cursor/mcp.json")),
            "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": "
            "\"x\"\n    }\n  }\n}\n");
  EXPECT_EQ(Slurp(H(".cursor/hooks.json")),
            "{\n  \"version\": 1,\n  \"hooks\": {\n    \"stop\": [\n      {\n"
            "        \"command\": \"theirs\"\n      }\n    ]\n  }\n}\n");
  EXPECT_EQ(Slurp(H(".cursor/cli-config.json")), "{\n  \"x\": 1\n}\n");
  // Ours was the only hook, so each level above it is dropped, yet the file stays as an empty
  // object.
  EXPECT_EQ(Slurp(H(".config/muse/settings.json")), "{}\n");
  EXPECT_FALSE(Exists(H(".agents/skills/kestrine")));
  EXPECT_EQ(Slurp(H(".cursor/skills/kestrine/SKILL.md")),
            "---\nname: kestrine\n---\nmine\n");
  EXPECT_FALSE(Exists(Kestrine() + "/cursor"));
  EXPECT_EQ(Slurp(Kestrine() + "/config.json"), "{\n  \"keep\": true\n}\n");
  EXPECT_FALSE(Exists(Kestrine() + "/codex-chips.json"));
  EXPECT_FALSE(Exists(Kestrine() + "/cmux-queued.json"));
  // The extension is taken out by running the cursor program that KESTRINE_CURSOR_CLI names, here
  // the fake one that logs its arguments.
  EXPECT_NE(
      AgentsLog().find("cursor --uninstall-extension qorbit.kestrine-cursor\n"),
      std::string::npos);
  // Each notice must appear and end its line, but their order and whatever stands before them on
  // the line are left open.
  for (const std::string& line : std::vector<std::string>{
           "Codex: removed the old kestrine MCP server from " +
               H(".codex/config.toml") + ".",
           "Cursor: removed the old kestrine MCP server from " +
               H(".cursor/mcp.json") + ".",
           "Codex: removed kestrine's hooks from " + H(".codex/hooks.json") +
               ".",
           "Muse Code: removed kestrine's hooks from " +
               H(".config/muse/settings.json") + ".",
           "Cursor: removed kestrine's hooks from " + H(".cursor/hooks.json"),
           "Cursor: removed kestrine's cursor-agent status line",
           "Cursor: uninstalled kestrine's extension",
           "removed the cmux socket password from kestrine's settings",
           "removed kestrine's old skill: " + H(".agents/skills/kestrine")}) {
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kst::cli
