#include "account/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/coded.h"
#include "base/servers.h"
#include "http/client.h"
#include "js/json.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"
#include "testkit/ws_server.h"

namespace kst::account {
namespace {

using std::chrono::milliseconds;
using testkit::HttpReply;

TEST(AccountsURL, FromTheEnvironmentWithoutTrailingSlashes) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, std::string(kAccountsServer)},
      {"", std::string(kAccountsServer)},
      {"http://127.0.0.1:9//", "http://127.0.0.1:9"},
      {"https://acc.example/base", "https://acc.example/base"},
  };
  for (const auto& [value, want] : cases) {
    testkit::ScopedEnv env("KESTRINE_ACCOUNTS_URL", value);
    EXPECT_EQ(AccountsURL(), want) << value.value_or("(unset)");
  }
}

TEST(AccountsCall, RequestShapeAndSuccessBody) {
  testkit::HttpServer server;
  server.Route("POST", "/v1/thing",
               HttpReply::Json(200, js::NewObject("a", 1)));
  server.Route("GET", "/v1/plain", HttpReply{.body = "not json"});

  Result<js::Value> r = Call("POST", server.url() + "/v1/thing", "the-key",
                             js::NewObject("client", "kst", "ref", "friend-1"),
                             milliseconds(5000));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(js::Stringify(*r), R"({"a":1})");
  testkit::HttpRequest got = server.Requests().back();
  EXPECT_EQ(got.body, R"({"client":"kst","ref":"friend-1"})");
  EXPECT_EQ(got.Header("Accept"), "application/json");
  EXPECT_EQ(got.Header("User-Agent"), "kestrine-cli");
  EXPECT_EQ(got.Header("Authorization"), "Bearer the-key");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");

  // No key, no body: neither header. A body that is not JSON is no error.
  r = Call("GET", server.url() + "/v1/plain", "", js::Value(),
           milliseconds(5000));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->IsUndefined());
  got = server.Requests().back();
  EXPECT_FALSE(got.HasHeader("Authorization"));
  EXPECT_FALSE(got.HasHeader("Content-Type"));
  EXPECT_EQ(got.body, "");
}

TEST(AccountsCall, ErrorsCarryCodesStatusAndTexts) {
  testkit::HttpServer server;
  HttpReply slow = HttpReply::Json(200, "late");
  slow.delay = milliseconds(3000);
  HttpReply reset;
  reset.fault = HttpReply::Fault::kReset;
  server.Route("POST", "/v1/slow", slow);
  server.Route("POST", "/v1/reset", reset);
  server.Route("POST", "/v1/key/refresh",
               HttpReply{.status = 503, .body = "<html>down</html>"});
  server.Route(
      "POST", "/v1/device/token",
      HttpReply::Error(429, "slow_down", "", js::NewObject("interval", 10)));
  server.Route("POST", "/v1/key/revoke",
               HttpReply::Error(401, "key_revoked", "this key was revoked"));
  server.Route("POST", "/v1/odd",
               HttpReply::Json(400, js::NewObject("error", "flat text")));
  // Every answer of the accounts server is a short object; a peer that
  // streams without end is cut off, not read into memory.
  server.Route("POST", "/v1/huge",
               HttpReply{.body = std::string(4 << 20, ' '), .chunked = true});
  const std::string refusing = testkit::RefusingUrl();
  const std::string host = server.url().substr(7);  // 127.0.0.1:<port>

  struct Case {
    std::string url;
    std::string message, code;
    int status;
    std::string data;  // compact JSON; "" for none
    // Only the slow answer must outlast its limit; the rest get time
    // enough to be read on a loaded machine under the sanitizers.
    milliseconds limit = milliseconds(10000);
  };
  const Case cases[] = {
      {refusing + "/v1/me", "can't reach " + refusing + " (ECONNREFUSED)",
       "NETWORK", 0, ""},
      {server.url() + "/v1/slow",
       "can't reach http://" + host + " (TimeoutError)", "NETWORK", 0, "",
       milliseconds(400)},
      {server.url() + "/v1/reset",
       "can't reach http://" + host + " (ECONNRESET)", "NETWORK", 0, ""},
      {server.url() + "/v1/key/refresh", "/v1/key/refresh: HTTP 503",
       "HTTP_503", 503, ""},
      {server.url() + "/v1/device/token", "/v1/device/token: HTTP 429",
       "slow_down", 429, R"({"code":"slow_down","interval":10})"},
      {server.url() + "/v1/key/revoke", "this key was revoked", "key_revoked",
       401, R"({"code":"key_revoked","message":"this key was revoked"})"},
      {server.url() + "/v1/odd", "/v1/odd: HTTP 400", "HTTP_400", 400, ""},
      {server.url() + "/v1/huge",
       "POST " + server.url() + "/v1/huge: the answer is larger than 256 KiB",
       "NETWORK", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<js::Value> r = Call("POST", c.url, "k", js::Value(), c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    const Coded* coded = CodeOf(r.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code, c.code);
    EXPECT_EQ(coded->status, c.status);
    EXPECT_EQ(coded->data ? js::Stringify(*coded->data) : "", c.data);
  }
}

TEST(AccountsCall, AServerWithoutATrustedCertificateHearsNothing) {
  // A TLS server on 127.0.0.1 whose certificate no authority of this
  // machine signed: the key must not reach it, nor any request.
  testkit::UntrustedTlsServer server;
  const std::string origin = server.Origin();
  Result<js::Value> r = Call("POST", origin + "/v1/me", "the-account-key",
                             js::NewObject("a", 1), milliseconds(10000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't reach " + origin + " (TypeError)");
  const Coded* coded = CodeOf(r.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, "NETWORK");
  EXPECT_EQ(server.Served(), 0);
}

TEST(NetworkCauses, Texts) {
  testkit::HttpServer server;
  HttpReply closed;
  closed.fault = HttpReply::Fault::kClose;
  server.Route("GET", "/closed", closed);
  struct Case {
    Error error;
    std::string cause, net_code;
  };
  auto failure = [](const std::string& url) {
    Result<http::Response> r = http::Send({.url = url});
    return r ? Error("answered") : r.error();
  };
  const Case cases[] = {
      {failure(testkit::RefusingUrl()), "ECONNREFUSED", "ECONNREFUSED"},
      {failure(server.url() + "/closed"), "", "TypeError"},
      {Error::Wrap("share", failure(testkit::RefusingUrl())), "ECONNREFUSED",
       "ECONNREFUSED"},
      {Error(std::string("not a network error")), "", "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(Cause(c.error), c.cause);
    EXPECT_EQ(NetCode(c.error), c.net_code);
  }
}

}  // namespace
}  // namespace kst::account
