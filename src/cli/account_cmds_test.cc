// kst login, logout, whoami and account: the real program against an
// accounts server on 127.0.0.1.
#include "cli/account_cmds.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "account/key.h"
#include "base/file.h"
#include "base/subprocess.h"
#include "js/json.h"
#include "js/strings.h"
#include "testkit/accounts_server.h"
#include "testkit/testkit.h"

namespace kst::cli {
namespace {

using testkit::HttpReply;

// Lines from a pipe as they come, each within a deadline.
class PipeLines {
 public:
  // Takes over the descriptor: the destructor closes it, so the caller must neither close it too
  // nor copy this object, which would close it twice.
  explicit PipeLines(int fd) : fd_(fd) {}
  ~PipeLines() { close(fd_); }
  // The next line without its line feed; none at the end or after 10 s.
  std::optional<std::string> Next() {
    // One deadline covers the whole call, not each read, so a child that sends bytes but no line
    // feed can't stretch the wait beyond 10 s.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // The buffer is searched before the pipe is polled, since one read can bring several lines.
      // If "a\nb\n" arrives at once, the first call returns "a" and the second must find "b" here;
      // polling first would wait for bytes that were already read.
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The test for time left must come before poll, because a negative timeout would make poll
      // wait without limit. The cast above cuts to whole milliseconds, so less than 1 ms left
      // counts as timed out.
      if (left.count() <= 0 ||
          poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      // 0 is the end of the stream and a negative count is an error. Text after the last line feed
      // stays in buffer_ and isn't returned as a line.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

class AccountCommandsTest : public ::testing::Test {
 protected:
  AccountCommandsTest() {
    // A browser opener that notes what it was asked to open.
    const std::string opener =
        tmp_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " +
                                       tmp_.Sub("opened") + "\n");
    // Without the execute bit the search along PATH would pass over this script and could go on to
    // a real xdg-open in /usr/bin.
    chmod(opener.c_str(), 0755);
  }

  testkit::KstOptions Options(bool server_up = true) {
    testkit::KstOptions options;
    options.home = tmp_.Sub("home");
    // The stub's directory comes first in PATH, so it hides an installed opener.
    // KESTRINE_NO_BROWSER gets no value, so that a setting in the shell that runs the tests can't
    // decide whether the browser opens; LoginAs can append its own entry for it.
    options.env = {
        {"KESTRINE_ACCOUNTS_URL", server_up ? server_.url() : down_},
        {"KESTRINE_NO_BROWSER", std::nullopt},
        {"KESTRINE_NO_COUNTS", "1"},
        {"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"},
    };
    return options;
  }
  ProcessResult Kst(std::vector<std::string> args, bool server_up = true) {
    return testkit::RunKst(std::move(args), Options(server_up));
  }
  std::string KeyFile() { return tmp_.Sub("home/account-key"); }
  // Trim takes off the line feed that Store adds. A missing file reads as an empty string, so use
  // KeyFile() with exists to tell whether a key is there.
  std::string StoredKey() { return js::Trim(ReadFile(KeyFile()).value_or("")); }
  // The path must match KeyFile() and the home given in Options, or the next Kst run won't see the
  // key.
  void Store(const std::string& key) {
    tmp_.Write("home/account-key", key + "\n");
  }
  // The stub appends one line per call, so this is the record of the whole test, not of the last
  // run. The note may land after kst has exited, which is why tests that expect a link poll with
  // WaitUntil.
  std::string Opened() { return ReadFile(tmp_.Sub("opened")).value_or(""); }

  // Runs `kst login` with `args`, and once it waits for the user, has the
  // server confirm the code for `user` (or deny it).
  ProcessResult LoginAs(
      std::vector<std::string> args, const testkit::SignInUser& user,
      bool deny = false,
      std::vector<std::pair<std::string, std::optional<std::string>>> env =
          {}) {
    testkit::KstOptions options = Options();
    // The additions follow the defaults, and the caller that sets KESTRINE_NO_BROWSER to "1"
    // counts on the later entry winning over the one from Options.
    for (auto& change : env) options.env.push_back(std::move(change));
    args.insert(args.begin(), "login");
    // Taken before the program starts, as an earlier login in the same test leaves its device on
    // the server. On a second login this is 1, and the wait below ends only once there are 2.
    const size_t started = server_.Devices().size();
    ProcessResult result;
    // RunKst returns when the program exits, and login doesn't exit until the user has answered,
    // so it needs its own thread. The lambda holds references to locals, so the thread has to be
    // joined before this function returns.
    std::thread run([&] { result = testkit::RunKst(args, options); });
    const bool polled = testkit::WaitUntil([&] {
      return server_.Devices().size() > started &&
             !server_.http().Requests("/v1/device/token").empty();
    });
    // ASSERT won't do here: it can't be used in a function that returns a value, and leaving with
    // the thread unjoined would end the whole test program.
    EXPECT_TRUE(polled);
    // Without a new device, back() could be called on an empty list or name the code of an earlier
    // login.
    if (polled) {
      const std::string code = server_.Devices().back().user_code;
      deny ? server_.Deny(code) : server_.Confirm(code, user);
    }
    // The thread writes `result`, so it may be read only after the join.
    run.join();
    return result;
  }

  testkit::TempDir tmp_;
  testkit::AccountsServer server_;
  // One refusing address for the whole test, so that a key minted with it as issuer and
  // KESTRINE_ACCOUNTS_URL name the same server.
  const std::string down_ = testkit::RefusingUrl();
};

TEST(SignedInAsTest, NamesTheUser) {
  struct Case {
    account::Token token;
    std::string want;
  };
  // The sub "acct_1" shows up only where both name and e-mail are empty. "github" and "google" get
  // their usual spelling, while "gitlab" comes out as it was given.
  const Case cases[] = {
      {{.name = "Ada", .email = "ada@example.com", .provider = "github"},
       "Ada <ada@example.com> via GitHub"},
      {{.email = "ada@example.com", .provider = "google"},
       "ada@example.com via Google"},
      {{.name = "Ada"}, "Ada"},
      {{}, "acct_1"},
      {{.provider = "gitlab"}, "acct_1 via gitlab"},
  };
  for (const Case& c : cases) EXPECT_EQ(SignedInAs(c.token, "acct_1"), c.want);
}

TEST(IsoTimeTest, WholeMillisecondsInUtc) {
  EXPECT_EQ(IsoTime(1772355907.25), "2026-03-01T09:05:07.250Z");
  // The fraction is 250.9 ms: cutting gives 250, where rounding would give 251.
  EXPECT_EQ(IsoTime(1772355907.2509), "2026-03-01T09:05:07.250Z");
  EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00.000Z");
}

TEST_F(AccountCommandsTest, LoginPrintsTheCodeAndWaitsForTheUser) {
  // Read as it comes: the code and the link are there before the user
  // confirms anything.
  ProcessOptions start;
  start.argv = {testkit::KstPath(), "login", "--no-browser"};
  start.set_env = testkit::OwnHome(tmp_.Sub("user"));
  // Options() keeps the home apart from the variables, so KESTRINE_HOME is added by hand below;
  // without it the key wouldn't be written where KeyFile() looks.
  for (auto& change : Options().env) start.set_env.push_back(change);
  start.set_env.emplace_back("KESTRINE_HOME", tmp_.Sub("home"));
  start.out = Stdio::Pipe();
  Result<Subprocess> child = Subprocess::Start(start);
  ASSERT_TRUE(child) << child.error().message();
  PipeLines out(child->TakeStdout());
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(out.Next().value_or("<none>"));
  ASSERT_EQ(server_.Devices().size(), 1u);
  const std::string code = server_.Devices()[0].user_code;
  const std::string link = server_.url() + "/device?code=" + code;
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "First copy your one-time code: " + code,
                "Open " + link + " in your browser to sign in and confirm it.",
                "Waiting for confirmation… (Ctrl-C to cancel)"}));
  // Nothing may be stored while the code is still unconfirmed.
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));

  ASSERT_TRUE(server_.Confirm(
      code, {.claims = {.sub = "acct_7", .email = "ada@example.com"},
             .name = "Ada",
             .provider = "github"}));
  EXPECT_EQ(out.Next().value_or("<none>"), "");
  EXPECT_EQ(out.Next().value_or("<none>"),
            "Signed in as Ada <ada@example.com> via GitHub.");
  // None can mean the end of the output or a timeout; the exit code checked next shows that the
  // program really finished.
  EXPECT_EQ(out.Next(), std::nullopt);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(account::ReadKey(StoredKey(), account::NowMs()).sub, "acct_7");
  EXPECT_EQ(Opened(), "");
  // The client is named after this computer.
  EXPECT_TRUE(server_.Devices()[0].client.starts_with("kst on "));
}

TEST_F(AccountCommandsTest, LoginOpensTheBrowserUnlessToldNot) {
  ProcessResult opened = LoginAs({}, {.name = "", .provider = ""});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  const std::string link =
      server_.url() + "/device?code=" + server_.Devices().back().user_code;
  EXPECT_NE(opened.out.find("\nOpened " + link +
                            " in your browser to sign in and confirm it.\n"),
            std::string::npos)
      << opened.out;
  EXPECT_TRUE(opened.out.ends_with("\n\nSigned in as dev@example.com.\n"))
      << opened.out;
  EXPECT_TRUE(testkit::WaitUntil([&] { return Opened() == link + "\n"; }))
      << Opened();

  // The variable keeps the browser shut as the flag does.
  ProcessResult printed =
      LoginAs({}, {}, false, {{"KESTRINE_NO_BROWSER", "1"}});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_NE(printed.out.find("\nOpen " + server_.url() + "/device?code="),
            std::string::npos);
  // The record still holds just the link of the first login, so the second one opened nothing.
  EXPECT_EQ(Opened(), link + "\n");
}

TEST_F(AccountCommandsTest, LoginFailures) {
  // Stored first so that the denied login has something it could wrongly overwrite or delete.
  Store(server_.MintKey({.sub = "acct_before"}));
  ProcessResult denied = LoginAs({"--no-browser"}, {}, /*deny=*/true);
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.err, "kst: the sign-in was denied in the browser\n");
  // The key stored before stays.
  EXPECT_EQ(account::ReadKey(StoredKey(), account::NowMs()).sub, "acct_before");

  // The code comes from the server, so with the connection refused there is nothing to print on
  // standard output. The port differs between runs, so the error is checked at both ends only.
  ProcessResult down = Kst({"login", "--no-browser"}, /*server_up=*/false);
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("kst: can't reach http://127.0.0.1:"))
      << down.err;
  EXPECT_TRUE(down.err.ends_with(" (ECONNREFUSED)\n")) << down.err;
}

TEST_F(AccountCommandsTest, LogoutSignsOutEvenWhenTheServerIsAway) {
  const std::string tail =
      ". Your other computers stay signed in; to sign them out too, use "
      "\"Sign out everywhere\" on your account page (kst account).\n";
  Store(server_.MintKey({.email = "dev@example.com"}));
  ProcessResult out = Kst({"logout"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out,
            "Signed out of dev@example.com.\nThe key is deleted from this "
            "computer and signed out on the server" +
                tail);
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
  ProcessResult again = Kst({"logout"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "Not signed in.\n");

  // A key of a server that cannot be reached.
  testkit::AccountsServer gone_server;
  // The issuer and the configured server both refuse connections, so the revocation fails
  // whichever of them is asked. The empty e-mail leads to "Signed out." without a name.
  Store(gone_server.MintKey({.email = "", .iss = down_}));
  ProcessResult away = Kst({"logout"}, /*server_up=*/false);
  EXPECT_EQ(away.exit_code, 0) << away.err;
  EXPECT_EQ(away.out,
            "Signed out.\nThe key is deleted from this computer (the server "
            "couldn't be reached; the key can't be refreshed once it's gone)" +
                tail);
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

TEST_F(AccountCommandsTest, WhoamiFromTheServerOrTheKey) {
  // The answer goes to standard output even when nobody is signed in; only the exit code tells a
  // script that it failed, and standard error stays empty.
  ProcessResult none = Kst({"whoami"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "Not signed in. Run `kst login`.\n");
  EXPECT_EQ(none.err, "");
  none = Kst({"whoami", "--json"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "{\n  \"signedIn\": false\n}\n");

  const double exp = 1893456000;  // 2030-01-01
  Store(server_.MintKey({.sub = "acct_1",
                         .email = "dev@example.com",
                         .iat = testkit::NowSeconds(),
                         .exp = exp}));
  // The key carries neither name nor provider, so "Ada" and "GitHub" in the output show that the
  // server was asked.
  server_.SetProfile("acct_1", "Ada", "github");
  ProcessResult text = Kst({"whoami"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "account:   Ada <dev@example.com> (GitHub)\n"
            "key:       valid until 2030-01-01, refreshed automatically\n"
            "server:    " +
                server_.url() + "\n");
  ProcessResult json = Kst({"whoami", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  // Compared as text, which also fixes the order of the fields and the indentation. The provider
  // stays "github" here, unlike in the text form.
  EXPECT_EQ(
      json.out,
      "{\n  \"signedIn\": true,\n  \"server\": \"" + server_.url() +
          "\",\n  \"account\": {\n    \"id\": \"acct_1\",\n"
          "    \"email\": \"dev@example.com\",\n    \"name\": \"Ada\",\n"
          "    \"provider\": \"github\"\n  },\n  \"key\": {\n"
          "    \"sub\": \"acct_1\",\n    \"email\": \"dev@example.com\",\n"
          "    \"expiresAt\": \"2030-01-01T00:00:00.000Z\",\n"
          "    \"valid\": true\n  },\n  \"error\": null\n}\n");

  // The server down: what the key says, and why it could not check. A
  // key without an expiry.
  testkit::AccountsServer minting;
  Store(minting.MintKey(
      {.sub = "acct_2", .email = "two@example.com", .iss = down_}));
  text = Kst({"whoami"}, /*server_up=*/false);
  EXPECT_EQ(text.exit_code, 0) << text.err;
  const std::string reach =
      "can't reach http://" + down_.substr(7) + " (ECONNREFUSED)";
  EXPECT_EQ(text.out,
            "account:   two@example.com\n"
            "key:       valid, without an expiry\n"
            "server:    " +
                down_ +
                "\n\n"
                "(couldn't check with the server: " +
                reach + ")\n");
  json = Kst({"whoami", "--json"}, /*server_up=*/false);
  EXPECT_EQ(json.exit_code, 0);
  const js::Value parsed = *js::Parse(json.out);
  // The account object comes from the server alone. When it can't be reached this is null, and
  // what is known from the key stays under "key".
  EXPECT_EQ(js::Get(parsed, "account"), js::Value(js::null));
  EXPECT_EQ(js::Get(parsed, "key", "expiresAt"), js::Value(js::null));
  EXPECT_EQ(js::Get(parsed, "error"), js::Value(reach));

  // An expired key that cannot be refreshed is shown as expired.
  Store(minting.MintKey({.email = "old@example.com",
                         .iat = 1000000000,
                         .exp = 1767225600,
                         .iss = down_}));
  // The expiry, 1767225600, is midnight UTC on 2026-01-01, so this case needs a clock later than
  // that.
  text = Kst({"whoami"}, /*server_up=*/false);
  EXPECT_NE(text.out.find("\nkey:       expired on 2026-01-01\n"),
            std::string::npos)
      << text.out;
}

TEST_F(AccountCommandsTest, AccountOpensAOneTimeLink) {
  // No key is stored yet, so getting the usage error rather than "Not signed in" shows that the
  // words are checked first.
  ProcessResult usage = Kst({"account", "settings"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, "usage: kst account\n");
  ProcessResult out = Kst({"account", "--no-browser"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Not signed in. Run `kst login` first.\n");

  Store(server_.MintKey({}));
  out = Kst({"account", "--no-browser"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Only the start is compared, as the server makes up the part after /link/ for each link.
  EXPECT_TRUE(out.out.starts_with(
      "Open this within a minute (it works once): " + server_.url() + "/link/"))
      << out.out;
  EXPECT_EQ(Opened(), "");
  out = Kst({"account"});
  EXPECT_EQ(out.out, "Opened your account page in the browser.\n");
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return Opened().starts_with(server_.url() + "/link/"); }));

  // A link that is not a web address is shown, never opened.
  server_.http().Queue(
      "POST", "/v1/web-link",
      HttpReply::Json(200, js::NewObject("url", "file:///etc/passwd")));
  out = Kst({"account"});
  EXPECT_EQ(out.out,
            "Open this within a minute (it works once): file:///etc/passwd\n");
  EXPECT_EQ(Opened().find("file:"), std::string::npos);
}

}  // namespace
}  // namespace kst::cli
