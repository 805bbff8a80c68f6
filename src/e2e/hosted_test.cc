// Black-box test of hosted pick links: the real `kst hub` in a temporary
// home with an account key, the local share server standing in for the
// real one, and a fake browser extension copying picks to the clipboard.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/accounts_server.h"
#include "testkit/share_server.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

TEST(HostedE2E, AClipboardPickGetsALinkAndFallsBackWhenTheUploadFails) {
  testkit::TempDir home;
  testkit::ShareServer server;
  testkit::AccountsServer accounts;
  const std::string key = accounts.MintKey({});
  ASSERT_TRUE(WriteFileAtomic(home.Sub("account-key"), key + "\n", 0600));
  HubProcess hub(home.path(), {{"KESTRINE_SHARE_URL", server.url()},
                               {"KESTRINE_ACCOUNTS_URL", accounts.url()}});
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto browser = hub.Connect();
  Ask(*browser, R"({"id":1,"op":"hello","role":"browser","tabs":[]})");
  auto clipboard = [&] {
    return ReadFile(home.Sub("clipboard.txt")).value_or("");
  };
  auto pick = [&](const std::string& name) {
    return js::Str(js::Get(
        Ask(*browser,
            R"({"id":2,"op":"pick","session":"clipboard","data":{"kind":"app","name":")" +
                name + R"("},"png":")" + std::string(kPngBase64) + R"("})"),
        "viewUrl"));
  };

  const std::string view = pick("Save");
  std::string id;
  ASSERT_TRUE(RE2::FullMatch(view, server.url() + "/s/(w[0-9A-Za-z]{22})", &id))
      << view;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return CountLogLines(hub.Log(), "pick kst_1 hosted " + view) == 1;
  })) << hub.Log();
  ASSERT_TRUE(server.Links().contains(id));
  EXPECT_EQ(server.Links().at(id).bearer, key);
  EXPECT_NE(clipboard().find("(" + view + ")"), std::string::npos)
      << clipboard();

  // The next publish fails: the second pick's link is withdrawn, and the
  // clipboard, which still holds both copies, links its Markdown file.
  server.http().Queue("POST", "/v1/snapshots",
                      testkit::HttpReply::Error(503, "", "try later"));
  const std::string second = pick("Cancel");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return clipboard().find(home.Sub("shots/kst_2.md")) != std::string::npos;
  })) << clipboard()
      << hub.Log();
  const std::string failed =
      "pick kst_2 couldn't upload: share server: try later";
  EXPECT_TRUE(hub.WaitLogLine(failed)) << hub.Log();
  EXPECT_EQ(CountLogLines(hub.Log(), failed), 1);
  EXPECT_EQ(clipboard().find(second), std::string::npos);
  // Nothing is lost: the first link stays, the file holds the pick.
  EXPECT_NE(clipboard().find("(" + view + ")"), std::string::npos)
      << clipboard();
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return ReadFile(home.Sub("shots/kst_2.md")).value_or("").find("Cancel") !=
           std::string::npos;
  }));
  ASSERT_TRUE(testkit::WaitUntil([&] { return server.Claims().size() == 3; }));
  EXPECT_EQ(server.Claims()[2].failed, "share server: try later");
}

}  // namespace
}  // namespace kst::e2e
