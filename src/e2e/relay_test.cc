// Black-box tests of the relay link requests: the real `kst hub` in a
// temporary home, signed in, on a relay server of our own, where a machine
// of the same account asks to pick from this browser; the real `kst allow`
// and `kst deny` answer it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/sha256.h"
#include "e2e/hub_process.h"
#include "e2e/two_machines.h"
#include "js/json.h"
#include "testkit/accounts_server.h"
#include "testkit/line_client.h"
#include "testkit/relay_server.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

using testkit::LineClient;
using testkit::RelayServer;

// Where a hub finds the test relay and the accounts server whose keys it
// takes.
std::vector<std::pair<std::string, std::optional<std::string>>> Servers(
    const RelayServer& relay, const testkit::AccountsServer& accounts) {
  return {{"KESTRINE_RELAY_URL", relay.Url()},
          {"KESTRINE_ACCOUNTS_URL", accounts.url()}};
}

class RelayDaemonTest : public testing::Test {
 protected:
  RelayDaemonTest() {
    server_.AddKey(key_, "acct");
    home_.Write("account-key", key_ + "\n");
    // A browser has used this machine: the relay says so.
    home_.Write("browser-seen", "2026-01-01T00:00:00.000Z\n");
  }

  ProcessResult Kst(std::vector<std::string> args) {
    testkit::KstOptions options;
    options.home = home_.path();
    return testkit::RunKst(std::move(args), options);
  }

  // Brings a made-up machine of the account to the relay and has it ask
  // to link into this one; returns its device id.
  void AskToLink(const std::string& id, const std::string& host,
                 const std::string& pub, const std::string& sid) {
    const std::string desk = server_.Devices().at(0).id;
    ASSERT_TRUE(
        server_.SendRaw(desk, js::Stringify(js::Value(js::NewObject(
                                  "t", "hi", "device",
                                  js::NewObject("id", id, "host", host, "pub",
                                                pub, "browser", false))))));
    ASSERT_TRUE(server_.Deliver(
        id, desk,
        js::Stringify(js::Value(js::NewObject("k", "open", "sid", sid)))));
  }

  testkit::AccountsServer accounts_;
  const std::string key_ = accounts_.MintKey({});
  RelayServer server_;
  testkit::TempDir home_;
};

TEST_F(RelayDaemonTest, AskingMachinesAreAllowedAndDeniedFromTheCommandLine) {
  HubProcess hub(home_.path(), Servers(server_, accounts_));
  ASSERT_TRUE(hub.WaitListening());
  ASSERT_TRUE(server_.WaitFor([](auto& s) { return s.Devices().size() == 1; }));
  EXPECT_TRUE(server_.Devices()[0].browser);
  EXPECT_EQ(server_.Attempts(), std::vector<std::string>{"Bearer " + key_});

  auto browser = hub.Connect();
  ASSERT_TRUE(browser);
  browser->Send(R"({"id":1,"op":"hello","role":"browser"})");
  EXPECT_EQ(js::Stringify(browser->ReadUntil("type", "link_requests")),
            R"({"type":"link_requests","requests":[]})");

  AskToLink("dev_agent1", "studio", "pub-one", "SIDSIDSIDSIDSIDSID01");
  const js::Value push = browser->ReadUntil("type", "link_requests");
  const std::string code =
      js::Str(js::Get(js::Arr(js::Get(push, "requests")).at(0), "code"));
  EXPECT_EQ(
      js::Stringify(push),
      R"({"type":"link_requests","requests":[{"id":"dev_agent1","host":"studio","code":")" +
          code + R"("}]})");
  EXPECT_EQ(code.size(), 9u);

  auto client = hub.Connect();
  const js::Value status = Ask(*client, R"({"id":1,"op":"status"})");
  const js::Value relay = js::Get(status, "relay");
  EXPECT_EQ(js::Get(relay, "state"), "up");
  EXPECT_EQ(js::Str(js::Get(relay, "code")).size(), 9u);
  EXPECT_EQ(js::Stringify(js::Get(relay, "devices")),
            R"([{"id":"dev_agent1","host":"studio","browser":false}])");

  ProcessResult usage = Kst({"allow"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err,
            "kst: usage: kst allow <host | code>  (kst status lists who is "
            "asking)\n");
  ProcessResult unknown = Kst({"deny", "nobody"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err,
            "kst: no machine nobody is asking or was answered before (kst "
            "status lists who is asking)\n");

  // Denied by its code in lower case: told "no" at its next open.
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  ProcessResult denied = Kst({"deny", lower});
  EXPECT_EQ(denied.exit_code, 0) << denied.err;
  EXPECT_EQ(denied.out, "denied studio: it stays out of this browser\n");
  EXPECT_EQ(js::Stringify(browser->ReadUntil("type", "link_requests")),
            R"({"type":"link_requests","requests":[]})");

  // Allowed by its host: it is told to open again.
  ProcessResult allowed = Kst({"allow", "studio"});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(allowed.out,
            "allowed studio: its agents' sessions show in this browser\n");
  EXPECT_TRUE(server_.WaitFor([](RelayServer& s) {
    for (const auto& e : s.Envelopes()) {
      if (e.to == "dev_agent1" && e.d == R"({"k":"allowed"})") return true;
    }
    return false;
  }));
  EXPECT_TRUE(hub.WaitLogLine("relay: denied studio"));
  EXPECT_TRUE(hub.WaitLogLine("relay: allowed studio"));
  EXPECT_TRUE(hub.WaitLogLine("relay: asking about studio " + code));
}

TEST(RelayBrowserTest, TheFirstBrowserIsAnnouncedAndShutdownStopsTheRelay) {
  testkit::AccountsServer accounts;
  const std::string key = accounts.MintKey({});
  RelayServer server;
  server.AddKey(key, "acct");
  testkit::TempDir home;
  home.Write("account-key", key);
  HubProcess hub(home.path(), Servers(server, accounts));
  ASSERT_TRUE(hub.WaitListening());
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.Devices().size() == 1; }));
  EXPECT_FALSE(server.Devices()[0].browser);

  // An uplink's browser is not this machine's browser.
  auto uplink = hub.Connect();
  Ask(*uplink, R"({"id":1,"op":"hello","role":"browser","uplink":true})");
  auto browser = hub.Connect();
  Ask(*browser, R"({"id":1,"op":"hello","role":"browser"})");
  // The relay says hello again, now with a browser.
  EXPECT_TRUE(server.WaitFor([](auto& s) {
    return s.Devices().size() == 1 && s.Devices()[0].browser;
  }));
  EXPECT_EQ(server.Attempts().size(), 2u);
  auto later = hub.Connect();
  Ask(*later, R"({"id":1,"op":"hello","role":"browser"})");
  EXPECT_EQ(server.Attempts().size(), 2u);

  auto client = hub.Connect();
  client->Send(R"({"id":1,"op":"shutdown"})");
  ASSERT_TRUE(hub.WaitExit().has_value());
  EXPECT_TRUE(server.WaitFor([](auto& s) { return s.Devices().empty(); }));
}

// Two machines of one account, each with its own hub and home: "desk"
// has had a browser, "agent" runs an agent.
TEST(TwoHubsTest, AnAllowedMachinesSessionsPickFromThisBrowser) {
  TwoMachines machines;
  RelayServer& server = machines.relay;
  testkit::TempDir work;
  HubProcess desk(machines.desk_home.path(), machines.Servers());
  ASSERT_TRUE(desk.WaitListening());
  auto browser = desk.Connect();
  browser->Send(R"({"id":1,"op":"hello","role":"browser"})");
  ASSERT_TRUE(browser->ReadUntil("type", "link_requests").IsObject());

  HubProcess agent(machines.agent_home.path(), machines.Servers());
  ASSERT_TRUE(agent.WaitListening());
  std::filesystem::create_directories(work.Sub("proj/app"));
  Subprocess claude = FakeAgent(work.Sub("proj/app"));
  auto agent_client = agent.Connect();
  const std::string pid = std::to_string(claude.pid());
  ASSERT_EQ(js::Get(Ask(*agent_client,
                        R"({"id":1,"op":"ensure","pid":")" + pid + "\"}"),
                    "label"),
            "claude · app");

  // The agent's machine asks; the browser sees who, with its code.
  const js::Value request = NextLinkRequest(*browser);
  ASSERT_TRUE(request.IsObject());
  auto agent_status = agent.Connect();
  const js::Value mine = Ask(*agent_status, R"({"id":1,"op":"status"})");
  EXPECT_EQ(js::Get(request, "code"), js::Get(mine, "relay", "code"));

  auto desk_client = desk.Connect();
  const js::Value answer =
      Ask(*desk_client, R"({"id":1,"op":"link_answer","device":")" +
                            js::Str(js::Get(request, "code")) +
                            R"(","allow":true})");
  EXPECT_EQ(js::Get(answer, "allowed"), true);
  EXPECT_EQ(js::Get(answer, "id"), js::Get(request, "id"));

  // The agent's sessions come over a "d:" link and are listed here.
  const std::string remote_id = js::Str(js::Get(request, "host")) + "/s_" + pid;
  js::Value listed;
  EXPECT_TRUE(WaitForSession(*desk_client, remote_id, listed))
      << js::Stringify(listed) << "\n"
      << desk.Log() << agent.Log();
  EXPECT_TRUE(desk.WaitLogLine("link up " + js::Str(js::Get(request, "host"))));

  // A link shared on the agent's machine joins this machine's saves: its
  // hub tells the uplink, which hands the save on over the link.
  const std::string shared =
      R"({"id":"wRemote","viewUrl":"https://share.test/s/wRemote","title":"Elsewhere","via":"cli"})";
  EXPECT_EQ(
      js::Stringify(Ask(*agent_client, R"({"id":9,"op":"share_saved","save":)" +
                                           shared + "}")),
      R"({"browsers":1})");
  const js::Value saved = browser->ReadUntil("type", "saved");
  EXPECT_EQ(js::Stringify(js::Get(saved, "save")), shared) << desk.Log();
  const js::Value desk_saves =
      Ask(*desk_client, R"({"id":3,"op":"saves_list"})");
  ASSERT_EQ(js::Arr(js::Get(desk_saves, "saves")).size(), 1u)
      << js::Stringify(desk_saves);
  EXPECT_EQ(js::Get(js::Arr(js::Get(desk_saves, "saves"))[0], "id"),
            js::Value("wRemote"));
  EXPECT_EQ(js::Get(js::Arr(js::Get(desk_saves, "saves"))[0], "via"),
            js::Value("cli"));

  // The relay replays the open that made this link: refused, and the link
  // stays.
  RelayServer::Envelope open;
  for (const auto& e : server.Envelopes()) {
    if (js::Get(*js::Parse(e.d), "k") == js::Value("open")) open = e;
  }
  ASSERT_TRUE(server.Deliver(open.from, open.to, open.d));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return HasLogLine(desk.Log(), "relay: refusing " +
                                      js::Str(js::Get(request, "host")) +
                                      " a channel id it used before");
  }));
  EXPECT_EQ(
      CountLogLines(desk.Log(), "link up " + js::Str(js::Get(request, "host"))),
      1);

  // A desktop pick in this machine's Chrome for the agent's session is
  // read here, where the browser runs and claims it. The agent's machine
  // takes it as it came: read there, its pid would name some process of
  // that machine, and the link's own browser connection would claim it.
  auto desktop = desk.Connect();
  Ask(*desktop, R"({"id":1,"op":"hello","role":"desktop"})");
  const js::Value picked = Ask(
      *desktop,
      R"({"id":2,"op":"pick","session":")" + remote_id +
          R"(","data":{"kind":"app","role":"AXButton","name":"Save","url":"https://example.com/","app":{"name":"Google Chrome","bundleId":"com.google.Chrome","pid":)" +
          pid + R"(},"point":{"x":120,"y":80}}})");
  const std::string there = js::Str(js::Get(picked, "id"));
  ASSERT_EQ(there, "kst_1") << js::Stringify(picked) << agent.Log();
  // Taking the pick waits for any reading of it.
  const js::Value taken =
      Ask(*agent_client, R"({"id":3,"op":"take","pid":)" + pid +
                             R"(,"ids":[")" + there + R"("]})");
  ASSERT_EQ(js::Arr(js::Get(taken, "picks")).size(), 1u)
      << js::Stringify(taken) << agent.Log();
  EXPECT_TRUE(
      js::Get(js::Arr(js::Get(taken, "picks"))[0], "integration").IsUndefined())
      << js::Stringify(taken);
  EXPECT_EQ(agent.Log().find("integration " + there), std::string::npos)
      << agent.Log();

  // Data frames of the agent's machine that the relay replays, tampers
  // with or reorders end the link; the agent's machine opens a new one 3 s
  // later.
  const std::string host = js::Str(js::Get(request, "host"));
  const std::string agent_id = open.from;
  const std::string refused = "relay stream refused " + host;
  struct Sent {
    std::string sid;
    std::vector<RelayServer::Envelope> data;
  };
  // The agent's newest channel and the data it sent on it.
  auto newest = [&] {
    Sent out;
    for (const auto& e : server.Envelopes()) {
      if (e.from != agent_id) continue;
      const js::Value d = *js::Parse(e.d);
      if (js::Get(d, "k") == js::Value("open")) {
        out = Sent{js::Str(js::Get(d, "sid")), {}};
      } else if (js::Get(d, "k") == js::Value("data") &&
                 js::Str(js::Get(d, "sid")) == out.sid) {
        out.data.push_back(e);
      }
    }
    return out;
  };
  // Holds back the agent's data envelopes from the counter `from_n` on.
  auto hold_from = [&](double from_n) {
    server.Hold([agent_id, from_n](const RelayServer::Envelope& e) {
      const Result<js::Value> d = js::Parse(e.d);
      return e.from == agent_id && d && js::Get(*d, "k") == js::Value("data") &&
             js::Number(js::Get(*d, "n")) >= from_n;
    });
  };
  // Waits for a channel other than `before` with at least `count` data
  // envelopes.
  auto next_channel = [&](const std::string& before, size_t count) {
    Sent got;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          got = newest();
          return got.sid != before && got.data.size() >= count;
        },
        std::chrono::seconds(20)))
        << desk.Log() << agent.Log();
    return got;
  };

  // Replayed: the last data envelope once more.
  hold_from(0);
  Sent sent = newest();
  ASSERT_FALSE(sent.data.empty());
  ASSERT_TRUE(server.Deliver(sent.data.back().from, sent.data.back().to,
                             sent.data.back().d));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return HasLogLine(desk.Log(), refused + " out of order");
  })) << desk.Log();

  // Tampered: the new channel's first envelope (the uplink's hello) with
  // one character of its sealed text changed.
  sent = next_channel(sent.sid, 1);
  ASSERT_FALSE(sent.data.empty());
  js::Object hello = js::Parse(sent.data[0].d)->AsObject().Clone();
  std::string sealed = js::Str(hello.Get("c"));
  sealed[3] = sealed[3] == 'A' ? 'B' : 'A';
  hello.Set("c", sealed);
  ASSERT_TRUE(server.Deliver(sent.data[0].from, sent.data[0].to,
                             js::Stringify(js::Value(hello))));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return HasLogLine(desk.Log(), refused +
                                      " Unsupported state or unable to "
                                      "authenticate data");
  })) << desk.Log();

  // Reordered: the hello goes through, what follows is held, and a later
  // envelope is handed over before an earlier one. A second agent session
  // makes sure that a later one comes.
  hold_from(1);
  sent = next_channel(sent.sid, 2);
  std::filesystem::create_directories(work.Sub("proj/web"));
  Subprocess second = FakeAgent(work.Sub("proj/web"));
  const std::string second_pid = std::to_string(second.pid());
  Ask(*agent_client, R"({"id":4,"op":"ensure","pid":")" + second_pid + "\"}");
  sent = next_channel("", 3);
  ASSERT_GE(sent.data.size(), 3u);
  ASSERT_TRUE(server.Deliver(sent.data.back().from, sent.data.back().to,
                             sent.data.back().d));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return CountLogLines(desk.Log(), refused + " out of order") == 2;
  })) << desk.Log();

  // Let through, the link comes back with the second session as well.
  server.Hold(nullptr);
  const std::string second_id = host + "/s_" + second_pid;
  EXPECT_TRUE(WaitForSession(*desk_client, second_id, listed))
      << js::Stringify(listed) << "\n"
      << desk.Log() << agent.Log();
}

// A machine that runs agents, signed in on the relay stand-in, to which
// the stand-in announces browser machines.
class RelayAgentTest : public testing::Test {
 protected:
  RelayAgentTest() {
    server_.AddKey(key_, "acct");
    home_.Write("account-key", key_ + "\n");
  }

  // The hub's device id once it has come to the relay (its `n`-th
  // connection there).
  std::string OnTheRelay(size_t n) {
    EXPECT_TRUE(server_.WaitFor([&](RelayServer& s) {
      return s.Attempts().size() == n && s.Devices().size() == 1;
    }));
    const std::vector<RelayServer::Device> here = server_.Devices();
    return here.empty() ? "" : here[0].id;
  }

  // Announces a browser machine to the device `to`.
  void Hi(const std::string& to, const std::string& id, const std::string& host,
          const std::string& pub) {
    ASSERT_TRUE(server_.SendRaw(
        to, js::Stringify(js::Value(
                js::NewObject("t", "hi", "device",
                              js::NewObject("id", id, "host", host, "pub", pub,
                                            "browser", true))))));
  }

  // The opens sent to the device `to` so far.
  size_t OpensTo(const std::string& to) {
    size_t n = 0;
    for (const RelayServer::Envelope& e : server_.Envelopes()) {
      n += e.to == to && js::Get(*js::Parse(e.d), "k") == js::Value("open");
    }
    return n;
  }

  // A key text as devices have them: 32 bytes in unpadded base64url.
  static std::string Key(std::string_view seed) {
    return EncodeBase64Url(Sha256(seed));
  }

  testkit::AccountsServer accounts_;
  const std::string key_ = accounts_.MintKey({});
  RelayServer server_;
  testkit::TempDir home_;
};

// Trust given to a browser machine on first sight is on disk before its
// channel opens: a hub killed the moment it opened still refuses that
// machine under another key after a restart, and links with it under its
// own.
TEST_F(RelayAgentTest, TrustGivenOnFirstSightOutlivesAKill) {
  std::string me;
  {
    HubProcess hub(home_.path(), Servers(server_, accounts_));
    ASSERT_TRUE(hub.WaitListening());
    me = OnTheRelay(1);
    Hi(me, "dev_desk", "desk", Key("first"));
    ASSERT_TRUE(server_.WaitFor([&](RelayServer&) {
      return OpensTo("dev_desk") == 1;
    })) << hub.Log();
    hub.Signal(SIGKILL);
    ASSERT_TRUE(hub.WaitExit().has_value());
  }
  const Result<std::string> links = ReadFile(home_.Sub("links.json"));
  ASSERT_TRUE(links) << "links.json was not written before the channel opened";
  EXPECT_EQ(js::Get(*js::Parse(*links), "lend", "dev_desk", "pub"),
            js::Value(Key("first")));

  HubProcess again(home_.path(), Servers(server_, accounts_));
  ASSERT_TRUE(again.WaitListening());
  ASSERT_EQ(OnTheRelay(2), me);
  Hi(me, "dev_desk", "desk", Key("another"));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return HasLogLine(again.Log(),
                      "relay: refusing desk its key changed since it was "
                      "first seen");
  })) << again.Log();
  EXPECT_EQ(OpensTo("dev_desk"), 1u);
  Hi(me, "dev_desk", "desk", Key("first"));
  EXPECT_TRUE(server_.WaitFor([&](RelayServer&) {
    return OpensTo("dev_desk") == 2;
  })) << again.Log();
}

// A links.json with no room for another browser machine is told where the
// user looks: the hub's status (which the browser reads) and kst status
// name the machine turned away, the bound and how to make room.
TEST_F(RelayAgentTest, AFullLinksFileIsToldWhereTheUserLooks) {
  js::Object lend = js::NewObject();
  for (int i = 0; i < 64; ++i) {
    lend.Set("dev_" + std::to_string(i),
             js::NewObject("host", "old" + std::to_string(i), "pub",
                           Key(std::to_string(i)), "at", 1));
  }
  home_.Write("links.json",
              js::Stringify(js::Value(js::NewObject(
                  "lend", std::move(lend), "accept", js::NewObject()))));
  HubProcess hub(home_.path(), Servers(server_, accounts_));
  ASSERT_TRUE(hub.WaitListening());
  const std::string me = OnTheRelay(1);
  Hi(me, "dev_new", "studio", Key("new"));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return hub.Log().find("relay: not linking with studio ") !=
           std::string::npos;
  })) << hub.Log();
  EXPECT_EQ(OpensTo("dev_new"), 0u);

  auto client = hub.Connect();
  const js::Value full =
      js::Get(Ask(*client, R"({"id":1,"op":"status"})"), "relay", "linksFull");
  ASSERT_TRUE(full.IsObject()) << hub.Log();
  EXPECT_EQ(js::Get(full, "max"), js::Value(64.0));
  EXPECT_EQ(js::Get(full, "host"), js::Value("studio"));
  const std::string file = home_.Sub("links.json");
  EXPECT_EQ(js::Get(full, "file"), js::Value(file));
  const std::string code = js::Str(js::Get(full, "code"));
  EXPECT_EQ(code.size(), 9u);
  const std::string said =
      "links.json trusts 64 machines with a browser, its most, so studio "
      "(code " +
      code +
      ") and any other machine seen for the first time is not linked with. "
      "Make room: take the machines you no longer use out of \"lend\" in " +
      file + "; a machine turned away links when it next connects to the relay";
  EXPECT_EQ(js::Get(full, "message"), js::Value(said));

  testkit::KstOptions options;
  options.home = home_.path();
  const ProcessResult status = testkit::RunKst({"status"}, options);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\n  " + said + "\n"), std::string::npos)
      << status.out;
}

}  // namespace
}  // namespace kst::e2e
