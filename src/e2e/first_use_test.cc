// Black-box test of the first-use report: the real `kst hub` delivering
// picks, with the accounts server standing on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/accounts_server.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

using std::chrono::milliseconds;

TEST(FirstUseE2E, TheFirstPickForAnAgentIsReportedOnce) {
  testkit::TempDir home;
  testkit::AccountsServer accounts;
  const std::string id = "0123456789abcdef0123456789abcdef";
  home.Write("ref", R"({"code":"friend-1","at":1,"installId":")" + id +
                        R"(","sent":{"install":1}})");
  HubProcess hub(home.path(), {{"KESTRINE_ACCOUNTS_URL", accounts.url()},
                               {"KESTRINE_NO_COUNTS", std::nullopt}});
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  const auto events = [&] { return accounts.http().Requests("/v1/events"); };
  auto browser = hub.Connect();

  // With no agent session the pick goes to the clipboard: not a use.
  browser->Send(R"({"id":1,"op":"pick","tabId":3,"data":{"tag":"a"}})");
  ASSERT_TRUE(browser->ReadUntil("replyTo", 1).IsObject());
  EXPECT_FALSE(
      testkit::WaitUntil([&] { return !events().empty(); }, milliseconds(300)));

  // This test stands for the agent process.
  const std::string pid = std::to_string(getpid());
  auto agent = hub.Connect();
  agent->Send(R"({"id":1,"op":"ensure","pid":)" + pid + "}");
  ASSERT_TRUE(agent->ReadUntil("replyTo", 1).IsObject());
  for (int n = 2; n <= 3; ++n) {
    browser->Send(R"({"id":)" + std::to_string(n) +
                  R"(,"op":"pick","tabId":3,"session":"s_)" + pid +
                  R"(","data":{"tag":"a"}})");
    ASSERT_TRUE(browser->ReadUntil("replyTo", n).IsObject());
    ASSERT_TRUE(testkit::WaitUntil([&] { return !events().empty(); }))
        << hub.Log();
  }
  ASSERT_TRUE(testkit::WaitUntil([&] {
    Result<std::string> ref = ReadFile(home.Sub("ref"));
    return ref && ref->find("\"first_use\":") != std::string::npos;
  }));
  // A later delivery finds the event marked and sends nothing.
  browser->Send(R"({"id":4,"op":"pick","tabId":3,"session":"s_)" + pid +
                R"(","data":{"tag":"a"}})");
  ASSERT_TRUE(browser->ReadUntil("replyTo", 4).IsObject());
  EXPECT_FALSE(testkit::WaitUntil([&] { return events().size() > 1; },
                                  milliseconds(300)));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].body,
            R"({"event":"first_use","code":"friend-1","id":")" + id + R"("})");
}

}  // namespace
}  // namespace kst::e2e
