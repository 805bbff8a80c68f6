#include "mac/app/shell/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/file.h"
#include "js/json.h"
#include "mac/platform/headless/headless.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A user's home, a data folder, a login shell and a kst, all fakes in a
// temporary folder, and a CLI over them that logs into a list.
class CLITest : public ::testing::Test {
 protected:
  CLITest() {
    mkdir(tmp_.Sub("user").c_str(), 0700);
    config_.environment = {{"PATH", "/usr/bin:/bin"},
                           {"HOME", tmp_.Sub("user")},
                           {"PWD", "/app/pwd"},
                           {"APP_ONLY", "kept"}};
    config_.user_home = tmp_.Sub("user");
    config_.resource_path = tmp_.Sub("Resources");
    config_.login_shell = tmp_.Sub("zsh");
    config_.shell_limit = std::chrono::milliseconds(300);
    config_.kill_after = std::chrono::milliseconds(500);
    config_.log = [this](std::string_view line) {
      task::MutexLock lock(&mu_);
      log_.emplace_back(line);
    };
    Shell("exit 0");
  }

  // The fake login shell: `body` runs for "-lc 'env -0'".
  void Shell(const std::string& body) {
    Script("zsh",
           "[ \"$1\" = -lc ] && [ \"$2\" = 'env -0' ] || exit 9\n" + body);
  }
  // A fake kst at <dir>/bin/kst.
  std::string Kst(const std::string& dir, const std::string& body) {
    return Script(dir + "/bin/kst", body);
  }
  // A fake kst that KESTRINE_CLI names.
  std::string DevKst(const std::string& body) {
    config_.environment["KESTRINE_CLI"] = tmp_.Sub("dev");
    return Kst("dev", body);
  }
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp_.Write(name, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  CLI& cli() {
    if (!cli_) cli_ = std::make_unique<CLI>(config_);
    return *cli_;
  }

  bool Wait(const std::function<bool()>& done) {
    return headless::RunMainUntil(done, std::chrono::seconds(20));
  }

  struct Ran {
    int calls = 0;
    int status = 0;
    std::string out, err;
  };
  // Runs kst through the CLI and serves the main queue until it is done.
  Ran RunAndWait(std::vector<std::string> args, double timeout = 20) {
    auto ran = std::make_shared<Ran>();
    cli().Run(
        std::move(args), timeout,
        [ran](int status, const std::string& out, const std::string& err) {
          ++ran->calls;
          ran->status = status;
          ran->out = out;
          ran->err = err;
        });
    EXPECT_TRUE(Wait([&] { return ran->calls > 0; }));
    return *ran;
  }

  std::vector<std::string> Log() {
    task::MutexLock lock(&mu_);
    return log_;
  }
  bool Logged(const std::string& line) {
    auto lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  testkit::TempDir tmp_;
  CLI::Config config_;
  std::unique_ptr<CLI> cli_;
  task::Mutex mu_;
  std::vector<std::string> log_ GUARDED_BY(mu_);
};

TEST(CLIParseTest, EnvironmentOutputPieces) {
  using namespace std::string_literals;
  Environment env = CLI::ParseEnvironment(
      "A=b=c\0NOEQUALS\0\0B=1\0MULTI=x\ny\0B=2\0BAD=\xff\0=nameless\0"s);
  EXPECT_EQ(env, (Environment{{"A", "b=c"}, {"B", "2"}, {"MULTI", "x\ny"}}));
  EXPECT_TRUE(CLI::ParseEnvironment("").empty());
}

TEST(CLIParseTest, MergeKeepsTheAppsOwnFourAndWidensPath) {
  Environment merged = CLI::Merge({{"PATH", "/app/bin"},
                                   {"PWD", "/app"},
                                   {"SHLVL", "1"},
                                   {"_", "/app/x"},
                                   {"KESTRINE_HOME", "/app/home"},
                                   {"LANG", "C"},
                                   {"APP_ONLY", "1"}},
                                  {{"PATH", "/usr/bin:/opt/homebrew/bin::"},
                                   {"PWD", "/login"},
                                   {"SHLVL", "9"},
                                   {"_", "/login/x"},
                                   {"KESTRINE_HOME", "/login/home"},
                                   {"LANG", "en_US.UTF-8"},
                                   {"LOGIN_ONLY", "2"}},
                                  "/Users/me", "/data/home");
  EXPECT_EQ(merged, (Environment{
                        {"PATH",
                         "/usr/bin:/opt/homebrew/bin:/Users/me/.local/bin:"
                         "/usr/local/bin:/Users/me/.bun/bin:"
                         "/Users/me/.opencode/bin:/Users/me/.npm-global/bin:"
                         "/bin:/usr/sbin:/sbin"},
                        {"PWD", "/app"},
                        {"SHLVL", "1"},
                        {"_", "/app/x"},
                        {"KESTRINE_HOME", "/data/home"},
                        {"LANG", "en_US.UTF-8"},
                        {"APP_ONLY", "1"},
                        {"LOGIN_ONLY", "2"},
                    }));
  // No PATH at all: the usual folders alone.
  EXPECT_EQ(
      CLI::Merge({}, {}, "/u", "/h").at("PATH"),
      "/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/u/.bun/bin:"
      "/u/.opencode/bin:/u/.npm-global/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(CLIParseTest, HomeIsKestrineHomeEvenWhenEmpty) {
  EXPECT_EQ(CLI::HomeFor({{"KESTRINE_HOME", "/data"}}, "/u"), "/data");
  EXPECT_EQ(CLI::HomeFor({{"KESTRINE_HOME", ""}}, "/u"), "");
  EXPECT_EQ(CLI::HomeFor({}, "/u"), "/u/.kestrine");
}

TEST_F(CLITest, ResolveTriesTheEnvironmentTheBundleThenTheDevCheckout) {
  // Nothing anywhere: the PATH.
  Runtime none = cli().Resolve();
  EXPECT_FALSE(none.kst);
  EXPECT_FALSE(none.root);
  EXPECT_FALSE(none.bundled);
  EXPECT_EQ(none.Description(), "kst on the PATH");

  // A file that is not executable does not count.
  tmp_.Write("Resources/cli/bin/kst", "not a program");
  config_.dev_cli = tmp_.Sub("checkout");
  std::string dev = Script("checkout/dist/go/kst", "exit 0");
  Runtime from_plist = CLI(config_).Resolve();
  EXPECT_EQ(from_plist.kst, dev);
  EXPECT_EQ(from_plist.root, tmp_.Sub("checkout"));
  EXPECT_FALSE(from_plist.bundled);
  EXPECT_EQ(from_plist.Description(), "dev kst " + dev);

  std::string bundled = Kst("Resources/cli", "exit 0");
  Runtime in_bundle = CLI(config_).Resolve();
  EXPECT_EQ(in_bundle.kst, bundled);
  EXPECT_EQ(in_bundle.root, tmp_.Sub("Resources") + "/cli");
  EXPECT_TRUE(in_bundle.bundled);
  EXPECT_EQ(in_bundle.Description(), "bundled kst " + bundled);

  // KESTRINE_CLI naming an empty folder is passed over...
  config_.environment["KESTRINE_CLI"] = tmp_.Sub("empty");
  mkdir(tmp_.Sub("empty").c_str(), 0700);
  EXPECT_EQ(CLI(config_).Resolve().kst, bundled);
  // ...and one holding dist/go/kst wins.
  config_.environment["KESTRINE_CLI"] = tmp_.Sub("checkout");
  Runtime from_env = CLI(config_).Resolve();
  EXPECT_EQ(from_env.kst, dev);
  EXPECT_FALSE(from_env.bundled);
  EXPECT_THAT(from_env.Description(), StartsWith("dev kst "));
}

TEST_F(CLITest, LoginEnvironmentFromTheShell) {
  Shell("printf 'A=b=c\\0FROM_LOGIN=1\\0'; echo ignored >&2");
  EXPECT_EQ(cli().LoginEnvironment(),
            (Environment{{"A", "b=c"}, {"FROM_LOGIN", "1"}}));
  EXPECT_TRUE(Log().empty());
}

TEST_F(CLITest, LoginShellThatFailsHangsOrIsMissingGivesNothing) {
  struct Case {
    std::string shell;  // empty: no shell at all
    std::string want_log;
  };
  const Case cases[] = {
      {"printf 'A=1\\0'; exit 3",
       "cli: the login shell's environment didn't come (status 3)"},
      // A profile that hangs, holding the output open: stopped with the
      // shell, and SIGTERM (15) is the status.
      {"printf 'A=1\\0'; sleep 30",
       "cli: the login shell's environment didn't come (status 15)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    {
      task::MutexLock lock(&mu_);
      log_.clear();
    }
    if (c.shell.empty()) {
      config_.login_shell = tmp_.Sub("no-such-shell");
    } else {
      Shell(c.shell);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CLI(config_).LoginEnvironment().empty()) << c.shell;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(10));
    if (c.want_log.empty()) {
      EXPECT_TRUE(Log().empty()) << c.shell;
    } else {
      EXPECT_THAT(Log(), ElementsAre(c.want_log)) << c.shell;
    }
  }
}

TEST_F(CLITest, PrepareBuildsOnceAndRunsBodiesInOrder) {
  Shell("echo run >>'" + tmp_.Sub("shell-runs") +
        "'; printf 'FROM_LOGIN=1\\0PWD=/login\\0PATH=/login/bin\\0'");
  std::string kst = DevKst("exit 0");
  std::vector<int> order;
  std::vector<Environment> envs;
  for (int i = 0; i < 3; ++i) {
    cli().Prepare([&, i](const Environment& env, const Runtime& runtime) {
      order.push_back(i);
      envs.push_back(env);
      EXPECT_EQ(runtime.kst, kst);
    });
  }
  ASSERT_TRUE(Wait([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ReadFile(tmp_.Sub("shell-runs")).value_or("?"), "run\n");
  EXPECT_THAT(Log(), ElementsAre("cli: dev kst " + kst));
  const Environment& env = envs.front();
  EXPECT_EQ(env.at("FROM_LOGIN"), "1");
  EXPECT_EQ(env.at("APP_ONLY"), "kept");
  EXPECT_EQ(env.at("PWD"), "/app/pwd");
  EXPECT_EQ(env.at("KESTRINE_HOME"), tmp_.Sub("user") + "/.kestrine");
  EXPECT_THAT(env.at("PATH"), StartsWith("/login/bin:" + tmp_.Sub("user")));
  EXPECT_EQ(envs[2], env);
}

TEST_F(CLITest, RunGivesArgumentsTheEnvironmentAndTheHomeFolder) {
  Shell("printf 'FROM_LOGIN=yes\\0'");
  DevKst(
      "pwd; printf '[%s]' \"$@\"; echo; echo \"$KESTRINE_HOME $FROM_LOGIN\"; "
      "cat; echo err >&2; exit 4");
  Ran ran = RunAndWait({"agents", "--except", "a b"});
  EXPECT_EQ(ran.calls, 1);
  EXPECT_EQ(ran.status, 4);
  EXPECT_EQ(ran.out, tmp_.Sub("user") + "\n[agents][--except][a b]\n" +
                         tmp_.Sub("user") + "/.kestrine yes\n");
  EXPECT_EQ(ran.err, "err\n");
}

TEST_F(CLITest, RunEndsInTimeAndReportsOnce) {
  DevKst(
      "case \"$1\" in\n"
      "  sleep) sleep 30 ;;\n"
      "  flood) head -c 4000000 /dev/zero | tr '\\0' e >&2; echo done ;;\n"
      "  ignore) trap '' TERM; sleep 30 ;;\n"
      "  quick) echo quick ;;\n"
      "esac");
  struct Case {
    std::string command;
    double timeout;
    int status;
    std::string out;
    size_t err_size;
  };
  const Case cases[] = {
      // Past its time-out: SIGTERM, reported with that signal's number.
      {"sleep", 0.3, 15, "", 0},
      // One that ignores SIGTERM still ends.
      {"ignore", 0.3, 9, "", 0},
      // Much on standard error before anything on standard output: no
      // deadlock on a full pipe.
      {"flood", 20, 0, "done\n", 4000000},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Ran ran = RunAndWait({c.command}, c.timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(15))
        << c.command;
    EXPECT_EQ(ran.status, c.status) << c.command;
    EXPECT_EQ(ran.out, c.out) << c.command;
    EXPECT_EQ(ran.err.size(), c.err_size) << c.command;
  }
  // A completion runs once: the timed-out command has no second one
  // queued behind a later command.
  auto calls = std::make_shared<std::atomic<int>>(0);
  cli().Run({"sleep"}, 0.2,
            [calls](int, const std::string&, const std::string&) { ++*calls; });
  ASSERT_TRUE(Wait([&] { return *calls > 0; }));
  EXPECT_EQ(RunAndWait({"quick"}).out, "quick\n");
  EXPECT_EQ(*calls, 1);
}

TEST_F(CLITest, RunThatCannotStartReportsMinusOne) {
  DevKst("exit 0");
  config_.user_home = tmp_.Sub("no-such-user");
  Ran ran = RunAndWait({"agents"});
  EXPECT_EQ(ran.status, -1);
  EXPECT_EQ(ran.out, "");
  EXPECT_THAT(ran.err, HasSubstr("no-such-user"));
}

TEST_F(CLITest, AgentsPassesOnlyAnObjectOfFlags) {
  DevKst("cat '" + tmp_.Sub("agents.out") + "'; exit $(cat '" +
         tmp_.Sub("agents.status") + "')");
  struct Case {
    std::string out;
    int status;
    std::string want;
  };
  const std::string good =
      R"({"claude":{"found":true,"installed":false,"current":false,"off":false,"command":true},"pi":{}})";
  const Case cases[] = {
      {good + "\n", 0, good},
      {good, 1, "{}"},
      {R"({"claude":{"found":"yes"}})", 0, "{}"},
      {R"({"claude":true})", 0, "{}"},
      {R"([{"claude":{}}])", 0, "{}"},
      {"not json", 0, "{}"},
  };
  for (const Case& c : cases) {
    tmp_.Write("agents.out", c.out);
    tmp_.Write("agents.status", std::to_string(c.status));
    std::optional<std::string> got;
    cli().Agents([&](js::Object agents) { got = agents.MarshalJSON(); });
    ASSERT_TRUE(Wait([&] { return got.has_value(); }));
    EXPECT_EQ(*got, c.want) << c.out;
  }
}

TEST_F(CLITest, ConnectAgentsTakesTheLastLineWhateverTheStatus) {
  DevKst("printf '%s\\n' \"$*\" >'" + tmp_.Sub("args") + "'; cat '" +
         tmp_.Sub("out") + "'; cat '" + tmp_.Sub("err") +
         "' >&2; exit $(cat '" + tmp_.Sub("status") + "')");
  auto connect = [&](std::vector<std::string> except, std::string out,
                     std::string err, int status) {
    tmp_.Write("out", out);
    tmp_.Write("err", err);
    tmp_.Write("status", std::to_string(status));
    std::optional<std::string> got;
    cli().ConnectAgents(except,
                        [&](js::Object result) { got = result.MarshalJSON(); });
    EXPECT_TRUE(Wait([&] { return got.has_value(); }));
    return got.value_or("?");
  };

  EXPECT_EQ(connect({}, "installing claude\n\n{\"connected\":[\"claude\"]}\n\n",
                    "", 1),
            R"({"connected":["claude"]})");
  EXPECT_EQ(ReadFile(tmp_.Sub("args")).value_or("?"), "agents --connect\n");
  EXPECT_TRUE(Log().size() == 1);  // only the runtime line

  EXPECT_EQ(connect({"pi", "opencode"}, "{}", "", 0), "{}");
  EXPECT_EQ(ReadFile(tmp_.Sub("args")).value_or("?"),
            "agents --connect --except pi,opencode\n");

  const std::string long_err =
      "  " + std::string(400, 'a') + "é" + std::string(299, 'z') + " \n\n";
  EXPECT_EQ(connect({}, "progress only\n", long_err, 2),
            R"j({"error":"kst agents --connect failed (status 2)"})j");
  EXPECT_TRUE(
      Logged("cli: agents --connect: status 2 é" + std::string(299, 'z')))
      << ::testing::PrintToString(Log());
}

TEST_F(CLITest, StartHubAppendsToTheHubLogAndRunsOn) {
  std::string kst = DevKst(
      "[ \"$1\" = hub ] || exit 9; echo \"hub out $KESTRINE_HOME\"; "
      "echo 'hub err' >&2; exec sleep 30");
  config_.environment["KESTRINE_HOME"] = tmp_.Sub("data/home");
  std::shared_ptr<Child> hub;
  bool called = false;
  cli().StartHub([&](std::shared_ptr<Child> child) {
    called = true;
    hub = std::move(child);
  });
  ASSERT_TRUE(Wait([&] { return called; }));
  ASSERT_TRUE(hub);
  EXPECT_TRUE(hub->Running());
  struct stat st;
  ASSERT_EQ(stat(tmp_.Sub("data/home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string hub_log = tmp_.Sub("data/home/hub.log");
  EXPECT_TRUE(Wait([&] {
    return ReadFile(hub_log).value_or("") ==
           "hub out " + tmp_.Sub("data/home") + "\nhub err\n";
  }));
  EXPECT_TRUE(Logged("hub: started (dev kst " + kst + ")"));
  hub->Terminate();
  EXPECT_TRUE(Wait([&] { return !hub->Running(); }));

  // A second start appends.
  hub.reset();
  called = false;
  cli().StartHub([&](std::shared_ptr<Child> child) {
    called = true;
    hub = std::move(child);
  });
  ASSERT_TRUE(Wait([&] { return called; }));
  ASSERT_TRUE(hub);
  EXPECT_TRUE(Wait([&] {
    return ReadFile(hub_log).value_or("") ==
           "hub out " + tmp_.Sub("data/home") + "\nhub err\n" + "hub out " +
               tmp_.Sub("data/home") + "\nhub err\n";
  }));
  hub->Terminate();
  EXPECT_TRUE(Wait([&] { return !hub->Running(); }));
}

TEST_F(CLITest, StartHubThatCannotStartSaysSo) {
  DevKst("exit 0");
  // A home folder that is a file: no working folder for the hub.
  config_.user_home = tmp_.Write("not-a-folder", "");
  bool called = false;
  std::shared_ptr<Child> hub;
  cli().StartHub([&](std::shared_ptr<Child> child) {
    called = true;
    hub = std::move(child);
  });
  ASSERT_TRUE(Wait([&] { return called; }));
  EXPECT_FALSE(hub);
  auto lines = Log();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[1], StartsWith("couldn't start the hub: "));
}

TEST_F(CLITest, RegisterAtLaunchOnlyWithTheBundledKst) {
  const std::string marker = tmp_.Sub("registered");
  const std::string script = "[ \"$1\" = install-host ] || exit 0; echo x >>'" +
                             marker + "'; cat '" + tmp_.Sub("err") +
                             "' >&2; exit $(cat '" + tmp_.Sub("status") + "')";
  auto registered = [&](int status, std::string err) {
    tmp_.Write("status", std::to_string(status));
    tmp_.Write("err", err);
    size_t before = Log().size();
    cli().RegisterAtLaunch();
    EXPECT_TRUE(Wait([&] { return Log().size() > before + (before == 0); }));
    return Log().back();
  };

  Kst("Resources/cli", script);
  EXPECT_EQ(registered(0, ""),
            "cli: native host and ~/.kestrine/kst point at " +
                tmp_.Sub("Resources") + "/cli");
  EXPECT_EQ(registered(1, "\n  kst: no browsers\n "),
            "cli: couldn't register the native host: kst: no browsers");
  EXPECT_EQ(ReadFile(marker).value_or("?"), "x\nx\n");

  // A kst from outside the bundle leaves the native host alone.
  cli_.reset();
  unlink(marker.c_str());
  DevKst(script);
  cli().RegisterAtLaunch();
  EXPECT_EQ(RunAndWait({"noop"}).status, 0);
  EXPECT_FALSE(ReadFile(marker));
}

}  // namespace
}  // namespace kst::mac
