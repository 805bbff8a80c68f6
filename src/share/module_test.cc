/*
 * Drives share.js through the bridge registry, with arguments given as JSON texts, the way its
 * entries take them. The first test covers the constant and the two functions that need no server.
 * The second publishes to a local test server and compares the returned events and the requests
 * the server recorded, first with all members given, then with defaults, then with a refused
 * publish.
 */
#include "share/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "bridge/registry.h"
#include "js/json.h"
#include "share/inline_data.h"
#include "testkit/share_server.h"
#include "testkit/testkit.h"

namespace kst::share {
namespace {

Result<js::Value> Call(std::string_view name, std::vector<std::string> args) {
  return bridge::Modules().at("share.js").find(name)->second.fn(args);
}

TEST(ShareModuleTest, Exports) {
  RegisterModule();
  const bridge::Module& m = bridge::Modules().at("share.js");
  EXPECT_EQ(m.at("IMAGE_PLACEHOLDER").value,
            js::Value(std::string(kImagePlaceholder)));
  EXPECT_TRUE(m.at("shareSnapshot").async);

  // 17 bytes encode to only 24 characters, so this URI is replaced because it stands in a quoted
  // src, not for its length.
  const std::string png =
      "data:image/png;base64," +
      EncodeBase64("\x89PNG\r\n\x1a\n" + std::string(9, 'p'));
  EXPECT_EQ(
      *Call("stripInline", {js::QuoteString("<img src=\"" + png + "\">")}),
      js::Value("<img src=\"" + std::string(kImagePlaceholder) + "\">"));
  EXPECT_EQ(*Call("stripInline", {}), js::Value("undefined"));

  const std::string id = "nABCDEFGHIJKLMNOPQRSTUV";
  EXPECT_EQ(*Call("linkId", {js::QuoteString(" https://x.example/s/" + id)}),
            js::Value(id));
  // The argument is JSON, hence the inner quotes. The word is too short for an id and is no
  // address, so the answer is undefined.
  EXPECT_TRUE(Call("linkId", {"\"nope\""})->IsUndefined());
  EXPECT_TRUE(Call("linkId", {})->IsUndefined());
}

TEST(ShareModuleTest, ShareSnapshotRecordsItsProgress) {
  RegisterModule();
  testkit::ShareServer server;
  const std::string png =
      "data:image/png;base64," +
      EncodeBase64("\x89PNG\r\n\x1a\n" + std::string(9, 'p'));
  const js::Value params = js::NewObject(
      "html", "<img src=\"" + png + "\">", "pick", js::NewObject("id", 3),
      "expiresIn", "1d", "server", server.url(), "key", "k1");
  Result<js::Value> out = Call("shareSnapshot", {js::Stringify(params)});
  ASSERT_TRUE(out) << out.error().message();
  // With a single asset the upload stage reports twice, at 0 and at 1 of 1, and the order of the
  // list is the order in which the reports came.
  EXPECT_EQ(
      js::Stringify(js::Get(*out, "events")),
      R"([{"stage":"check","files":1},{"stage":"upload","done":0,"total":1},)"
      R"({"stage":"upload","done":1,"total":1},{"stage":"publish"}])");
  EXPECT_EQ(js::Stringify(js::Get(*out, "result", "assets")),
            R"({"total":1,"uploaded":1,"inline":0})");
  const auto sent = server.http().Requests("/v1/snapshots");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer k1");
  const js::Value body = *js::Parse(sent[0].body);
  EXPECT_EQ(js::Get(body, "expiresIn"), js::Value("1d"));
  EXPECT_EQ(js::Stringify(js::Get(body, "pick")), R"({"id":3})");

  // Members left out mean the defaults: the server from the environment,
  // no lifetime, an empty key.
  testkit::ScopedEnv env("KESTRINE_SHARE_URL", server.url());
  out = Call("shareSnapshot", {R"({"html":"<p>x</p>"})"});
  ASSERT_TRUE(out) << out.error().message();
  const auto again = server.http().Requests("/v1/snapshots");
  // The server keeps its requests across calls, so the second publish is at index 1.
  ASSERT_EQ(again.size(), 2u);
  // Members that were left out do not appear in the body at all, not even as null or an empty
  // text.
  EXPECT_EQ(again[1].body, R"({"html":"<p>x</p>"})");
  // An empty key still sends the header, with nothing after the scheme.
  EXPECT_EQ(again[1].Header("Authorization"), "Bearer");

  // A failed publish is the call's error.
  server.http().Queue("POST", "/v1/snapshots",
                      testkit::HttpReply::Error(401, "unauthorized", "who?"));
  out = Call("shareSnapshot", {R"({"html":"<p>x</p>"})"});
  ASSERT_FALSE(out);
  // The message takes the server's own explanation, "who?", and not the code "unauthorized".
  EXPECT_EQ(out.error().message(), "share server: who?");
}

}  // namespace
}  // namespace kst::share
