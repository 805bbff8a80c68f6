/*
 * Checks the op table as scripts see it and as a client uses it. One test reads the registered
 * name list back and compares its size and order with the table; the other sends a shutdown
 * request and expects the reply first, then exit code 0.
 */
#include "hub/ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "bridge/registry.h"
#include "hub/test_hub.h"
#include "js/json.h"

namespace kst::hub {
namespace {

TEST(OpsTest, HubOpsListsTheTableInByteOrder) {
  RegisterModule();
  const auto& modules = bridge::Modules();
  auto module = modules.find("hub.js");
  ASSERT_NE(module, modules.end());
  const bridge::Export& e = module->second.at("HUB_OPS");
  EXPECT_EQ(e.kind, "value");
  const js::Array& names = e.value.AsArray();
  ASSERT_EQ(names.size(), 51u);
  EXPECT_EQ(names.front(), js::Value("account"));
  EXPECT_EQ(names.back(), js::Value("web_link"));
  EXPECT_TRUE(std::ranges::is_sorted(
      names, {},
      [](const js::Value& v) -> const std::string& { return v.AsString(); }));
  auto at = [&](const char* name) {
    return std::ranges::find(names, js::Value(name)) - names.begin();
  };
  // These two pairs pin byte order: "c" sorts before "l", and "narration" follows "narrate_stop"
  // because "i" is greater than "e" after the shared "narrat".
  EXPECT_LT(at("narrate_cancel"), at("narrate_lock"));
  EXPECT_GT(at("narration"), at("narrate_stop"));
  EXPECT_EQ(DefaultOps().size(), 51u);
}

TEST(OpsTest, ShutdownAnswersThenEnds) {
  TestHub t;
  auto client = t.Connect();
  const auto start = std::chrono::steady_clock::now();
  client->Send(R"({"id":1,"op":"shutdown"})");
  EXPECT_EQ(client->ReadLine(), R"({"replyTo":1,"result":true})");
  ASSERT_TRUE(testkit::WaitUntil([&] { return !t.exit_codes().empty(); }));
  // The clock started before the request was sent, so the 50 ms include the round trip.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(50));
  EXPECT_EQ(t.exit_codes(), std::vector<int>{0});
}

}  // namespace
}  // namespace kst::hub
