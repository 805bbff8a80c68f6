/*
 * Runs Claim and Snapshot over HTTP against a test server, and checks the helpers for ids,
 * addresses and errors by themselves. The tests of requests set up what the server holds or
 * answers, make the call, and then compare the result and the recorded requests, often byte for
 * byte, so a change in the order of JSON members fails them too. A reply given to Queue answers
 * one request, while one given to Route goes on answering.
 */
#include "share/publish.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/coded.h"
#include "base/sha256.h"
#include "js/json.h"
#include "share/client.h"
#include "share/deinline.h"
#include "share/error.h"
#include "share/server.h"
#include "task/mutex.h"
#include "testkit/http_server.h"
#include "testkit/share_server.h"
#include "testkit/testkit.h"

namespace kst::share {
namespace {

// A one-pixel PNG.
const std::string kOnePixelPng = *DecodeBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGA"
    "WjR9awAAAABJRU5ErkJggg==");

// Builds the base64 form of a data URI, which for the image types used here is the form that
// Snapshot replaces with a reference to an asset.
std::string DataUri(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + EncodeBase64(bytes);
}

TEST(NewIDTest, LifetimeLetterAndAlphabet) {
  // The last two rows show the fallback: a lifetime without a letter of its own gets 'w', the same
  // as "7d".
  const std::pair<std::string, char> cases[] = {{"1d", 'd'},  {"7d", 'w'},
                                                {"30d", 'm'}, {"never", 'n'},
                                                {"", 'w'},    {"2d", 'w'}};
  std::set<std::string> seen;
  for (const auto& [lifetime, letter] : cases) {
    for (int i = 0; i < 50; ++i) {
      const std::string id = NewID(lifetime);
      ASSERT_TRUE(RE2::FullMatch(id, "[dwmn][0-9A-Za-z]{22}")) << id;
      EXPECT_EQ(id[0], letter) << lifetime;
      seen.insert(id);
    }
  }
  // Six lifetimes with 50 ids each make 300, so a single repeated id would leave the set smaller.
  EXPECT_EQ(seen.size(), 300u);
}

TEST(ServerTest, GivenThenEnvironmentThenBuiltIn) {
  {
    // The inner block ends this setting before the next one changes the same variable. Both
    // trailing slashes are dropped, and an address passed in wins over the environment.
    testkit::ScopedEnv env("KESTRINE_SHARE_URL", "http://127.0.0.1:9/x//");
    EXPECT_EQ(Server(""), "http://127.0.0.1:9/x");
    EXPECT_EQ(Server("http://a/"), "http://a");
  }
  testkit::ScopedEnv env("KESTRINE_SHARE_URL", "");
  EXPECT_EQ(Server(""), "https://share.kestrine.dev");
}

TEST(NewErrorTest, MessageCodeAndData) {
  struct Case {
    int status;
    std::string body;  // JSON; empty: not JSON
    std::string text;
    std::string code;
    std::string data;  // JSON of the data; empty: none
  };
  // The rows cover where the text and the code are found. An `error` object gives its own message
  // and code, and is kept whole as the data; an `error` string is itself the code and leaves no
  // data. Without a usable message the outer `message` is taken, the number 7 as text, and failing
  // that the HTTP status. A code that is not a string, such as false, counts as none.
  const Case cases[] = {
      {502, "", "share server: HTTP 502", "", ""},
      {400, R"({"error":{"code":"too_big","message":"Too big","max":5}})",
       "share server: Too big", "too_big",
       R"({"code":"too_big","message":"Too big","max":5})"},
      {401, R"({"error":"unauthorized","message":"Sign in"})",
       "share server: Sign in", "unauthorized", ""},
      {500, R"({"error":{"message":""},"message":7})", "share server: 7", "",
       R"({"message":""})"},
      {404, R"({"error":{"code":false}})", "share server: HTTP 404", "",
       R"({"code":false})"},
  };
  for (const Case& c : cases) {
    const js::Value body = c.body.empty() ? js::Value() : *js::Parse(c.body);
    const Error e = NewError(c.status, body);
    EXPECT_EQ(e.message(), c.text) << c.body;
    const ServerError* s = ServerErrorOf(e);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status, c.status);
    EXPECT_EQ(s->code, c.code) << c.body;
    // The same pointer is expected even in the rows whose code is empty, so CodeOf does not tell
    // those apart.
    EXPECT_EQ(CodeOf(e), s);
    EXPECT_EQ(s->data ? js::Stringify(*s->data) : "", c.data) << c.body;
    EXPECT_EQ(s->body, body);
  }
}

TEST(ClaimTest, ClaimsAndReportsFailures) {
  testkit::ShareServer server;
  ASSERT_TRUE(Claim(server.url(), "k1", "wAAA", ""));
  // From here on a claim without a server of its own reaches the test server through the
  // environment, while the refusing address below is passed in and so wins over it.
  testkit::ScopedEnv env("KESTRINE_SHARE_URL", server.url());
  ASSERT_TRUE(Claim("", "", "wBBB", "upload failed"));
  const auto claims = server.Claims();
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(server.http().Requests()[0].body, R"({"id":"wAAA"})");
  EXPECT_EQ(claims[0].bearer, "k1");
  EXPECT_EQ(server.http().Requests()[1].body,
            R"({"id":"wBBB","failed":"upload failed"})");
  // The header goes even without a key (its trailing space is the
  // header's white space to the server).
  EXPECT_EQ(server.http().Requests()[1].Header("Authorization"), "Bearer");

  // Errors: the server's, a server that is not there, one too slow.
  server.http().Queue("POST", "/v1/claims",
                      testkit::HttpReply::Error(409, "taken", "id taken"));
  // The queued 409 is used up by this claim. Its message gets the "share server: " prefix, and its
  // code can be read from the error apart from the text.
  Status taken = Claim("", "k", "wCCC", "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "share server: id taken");
  EXPECT_EQ(CodeOf(taken.error())->code, "taken");

  const std::string refusing = testkit::RefusingUrl();
  Status refused = Claim(refusing, "k", "wCCC", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "can't reach the share server at " + refusing + " (ECONNREFUSED)");

  testkit::HttpReply slow = testkit::HttpReply::Json(200, js::NewObject());
  // Five seconds is well past kClaimLimit (1.5 s), so the client gives up before the reply comes.
  // The error then has the form of an unreachable server's, with "fetch failed" in place of the
  // cause.
  slow.delay = std::chrono::seconds(5);
  server.http().Queue("POST", "/v1/claims", slow);
  Status late = Claim("", "k", "wDDD", "");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "can't reach the share server at " +
                                        server.url() + " (fetch failed)");
}

TEST(SnapshotTest, AssetsGoUpOnceThenTheDocumentIsPublished) {
  testkit::ShareServer server;
  const std::string gif = "GIF89a-fake";
  const std::string png_uri = DataUri("image/png", kOnePixelPng);
  // The PNG three times (url(), src, srcset), a GIF the server holds
  // already, and a text URI that stays inline.
  const std::string html = "<div style=\"background:url('" + png_uri +
                           "')\"><img src=\"" + png_uri + "\"><img srcset=\"" +
                           png_uri + " 2x\"><img src=\"" +
                           DataUri("image/gif", gif) +
                           "\"><a href=\"data:text/plain,hi\">x</a></div>";
  // With the GIF already held, the check names only the PNG as missing, which makes the upload
  // total 1 although two assets were found.
  server.HoldAsset(Sha256Hex(gif));

  Upload upload;
  upload.html = html;
  upload.png = kOnePixelPng;
  upload.pick = js::NewObject("id", "kst_1");
  upload.text = {"part 1", "part 2"};
  upload.expires_in = "30d";
  upload.server = server.url();
  upload.key = "key-1";
  upload.id = "mABCDEFGHIJKLMNOPQRSTUV";
  std::vector<std::string> events;
  // The vector needs no lock: the calls come one at a time, and it is read only after Snapshot has
  // returned.
  upload.on_progress = [&](const Progress& p) {
    events.push_back(p.stage + " " + std::to_string(p.files) + " " +
                     std::to_string(p.done) + "/" + std::to_string(p.total));
  };
  Result<js::Object> result = Snapshot(upload);
  ASSERT_TRUE(result) << result.error().message();
  // The check reports 2 files because the PNG's three uses are one asset. The uploads are reported
  // once before they start (0/1) and once for the PNG (1/1). Each report sets only the fields of
  // its own stage, so "publish" shows zeros.
  EXPECT_EQ(events,
            (std::vector<std::string>{"check 2 0/0", "upload 0 0/1",
                                      "upload 0 1/1", "publish 0 0/0"}));
  // The one left inline is the text link; the GIF is in the total but not among the uploaded.
  EXPECT_EQ(js::Stringify(result->Get("assets")),
            R"({"total":2,"uploaded":1,"inline":1})");
  EXPECT_EQ(result->Get("viewUrl"),
            js::Value(server.url() + "/s/mABCDEFGHIJKLMNOPQRSTUV"));

  const std::string png_hash = Sha256Hex(kOnePixelPng);
  const auto requests = server.http().Requests();
  std::vector<std::string> lines;
  for (const auto& r : requests) {
    lines.push_back(r.method + " " + r.path + " " + r.Header("Authorization"));
  }
  // The order is fixed because only one asset goes up; with several, the PUT requests could arrive
  // in any order.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "POST /v1/assets/check Bearer key-1",
                       "PUT /v1/assets/" + png_hash + " Bearer key-1",
                       "POST /v1/snapshots Bearer key-1"}));
  EXPECT_EQ(requests[1].Header("Content-Type"), "image/png");
  EXPECT_EQ(requests[1].body, kOnePixelPng);
  // The assets are listed in the order the document first uses them. `bytes` is the length before
  // base64, 11 for the GIF, and is written without a fraction although it is sent as a double.
  EXPECT_EQ(requests[0].body, R"({"assets":[{"hash":")" + png_hash +
                                  R"(","type":"image/png","bytes":)" +
                                  std::to_string(kOnePixelPng.size()) +
                                  R"(},{"hash":")" + Sha256Hex(gif) +
                                  R"(","type":"image/gif","bytes":)" +
                                  std::to_string(gif.size()) + "}]}");
  // Each use of an asset becomes a reference by hash, and the GIF's does too although it was not
  // uploaded now. The text around the references, such as the " 2x" of the srcset, stays as it
  // was.
  const std::string ref = "kst-asset:" + png_hash;
  const std::string published_html =
      "<div style=\"background:url('" + ref + "')\"><img src=\"" + ref +
      "\"><img srcset=\"" + ref +
      " 2x\"><img src=\"kst-asset:" + Sha256Hex(gif) +
      "\"><a href=\"data:text/plain,hi\">x</a></div>";
  // The `png` member is the screenshot, sent as base64 in the body even though the same bytes also
  // went up as an asset.
  EXPECT_EQ(
      requests[2].body,
      js::Stringify(js::Value(js::NewObject(
          "html", published_html, "id", upload.id, "expiresIn", "30d", "png",
          EncodeBase64(kOnePixelPng), "pick", js::NewObject("id", "kst_1"),
          "text", std::vector<std::string>{"part 1", "part 2"}))));
}

TEST(SnapshotTest, NeverMoreThanFourUploadsAtOnce) {
  testkit::ShareServer server;
  std::string html;
  std::vector<std::string> hashes;
  for (int i = 0; i < 10; ++i) {
    // The number makes each image's bytes different; equal ones would share a hash and become a
    // single asset.
    const std::string bytes = "GIF89a-" + std::to_string(i);
    hashes.push_back(Sha256Hex(bytes));
    html += "<img src=\"" + DataUri("image/gif", bytes) + "\">";
  }
  server.HoldUploads();
  Upload upload;
  upload.html = html;
  upload.server = server.url();
  task::Mutex mu;
  std::vector<int> done;
  upload.on_progress = [&](const Progress& p) {
    task::MutexLock lock(&mu);
    // Leaves out the report made before the first upload, whose `done` is 0.
    if (p.stage == "upload" && p.done > 0) done.push_back(p.done);
  };
  Result<js::Object> result;
  // Snapshot returns only after its uploads, which the server is holding, so it needs a thread of
  // its own while the test waits and then releases them.
  std::thread publish([&] { result = Snapshot(upload); });
  // Four go up and wait; the other six wait for one of them to end.
  EXPECT_TRUE(server.WaitUploadsAtOnce(4));
  // The release must come before the join, or the join would wait for uploads that can't end. No
  // ASSERT stands between the thread's start and its join, since returning early would destroy a
  // joinable thread and end the process.
  server.ReleaseUploads();
  publish.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(server.MostUploadsAtOnce(), 4);
  // Strictly rising counts show that the reports did not overtake each other, though the uploads
  // ran on several threads.
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(server.Assets(),
            std::set<std::string>(hashes.begin(), hashes.end()));
  EXPECT_EQ(js::Stringify(result->Get("assets")),
            R"({"total":10,"uploaded":10,"inline":0})");
}

TEST(SnapshotTest, MissingAssetsAreUploadedAgainAtMostTwice) {
  testkit::ShareServer server;
  const std::string html =
      "<img src=\"" + DataUri("image/png", kOnePixelPng) + "\">";
  const std::string hash = Sha256Hex(kOnePixelPng);
  // The check says nothing is missing; the publish says otherwise.
  server.http().Queue("POST", "/v1/assets/check",
                      testkit::HttpReply::Json(200, js::NewObject()));
  Upload upload;
  upload.html = html;
  upload.server = server.url();
  Result<js::Object> result = Snapshot(upload);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(js::Stringify(result->Get("assets")),
            R"({"total":1,"uploaded":1,"inline":0})");
  // The first post is refused because the check led to no upload. The refusal names the hash, the
  // PNG goes up, and the second post succeeds.
  EXPECT_EQ(server.http().Requests("/v1/snapshots").size(), 2u);
  // Nothing optional was sent.
  EXPECT_EQ(server.http().Requests("/v1/snapshots")[1].body,
            R"({"html":"<img src=\"kst-asset:)" + hash + R"(\">"})");

  // Three answers "missing_assets": the third is the caller's error.
  testkit::ShareServer stubborn;
  stubborn.http().Route(
      "POST", "/v1/snapshots",
      testkit::HttpReply::Error(400, "missing_assets", "still missing",
                                js::NewObject("missing", js::Array{hash})));
  upload.server = stubborn.url();
  result = Snapshot(upload);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "share server: still missing");
  EXPECT_EQ(stubborn.http().Requests("/v1/snapshots").size(), 3u);
  // One upload follows the check and one follows each of the first two refusals; the third refusal
  // is returned without another.
  EXPECT_EQ(stubborn.http().Requests("/v1/assets/" + hash).size(), 3u);
}

TEST(SnapshotTest, OversizedPickAndTextAreLeftOut) {
  testkit::ShareServer server;
  Upload upload;
  upload.html = "<p>x</p>";
  upload.server = server.url();
  // 1,048,576 bytes of JSON: {"a":"..."} is 8 bytes around the text.
  upload.pick = js::NewObject("a", std::string(kMaxPickJson - 8, 'x'));
  // Exactly kMaxParts parts of one byte each, so the count is at its bound and the bytes are far
  // below theirs.
  upload.text = std::vector<std::string>(kMaxParts, "p");
  ASSERT_TRUE(Snapshot(upload));
  js::Value sent = *js::Parse(server.http().Requests("/v1/snapshots")[0].body);
  EXPECT_TRUE(js::Get(sent, "pick").IsObject());
  EXPECT_EQ(js::Arr(js::Get(sent, "text")).size(), kMaxParts);

  // One character more makes 1,048,577 bytes of JSON, and the next line adds a 301st part. Both
  // members are dropped, yet the publish still succeeds.
  upload.pick = js::NewObject("a", std::string(kMaxPickJson - 7, 'x'));
  upload.text.push_back("p");
  ASSERT_TRUE(Snapshot(upload));
  sent = *js::Parse(server.http().Requests("/v1/snapshots")[1].body);
  EXPECT_EQ(js::Stringify(sent), R"({"html":"<p>x</p>"})");

  // A failed upload ends the publish with its error.
  upload.html = "<img src=\"" + DataUri("image/png", kOnePixelPng) + "\">";
  server.http().Queue("PUT", "/v1/assets/" + Sha256Hex(kOnePixelPng),
                      testkit::HttpReply::Error(507, "", "disk full"));
  // The PUT fails in the first round of uploads, so Snapshot returns before it posts the document.
  Result<js::Object> failed = Snapshot(upload);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "share server: disk full");
}

}  // namespace
}  // namespace kst::share
