#include "http/client.h"

#include <gtest/gtest.h>

#include "http/url.h"
#include "testkit/http_server.h"

namespace kst::http {
namespace {

using std::chrono::milliseconds;
using testkit::HttpReply;
using testkit::HttpServer;

TEST(HttpClient, SendsExactlyWhatTheCallerSays) {
  HttpServer server;
  server.Route("*", "/echo", HttpReply::Json(200, "ok"));
  struct Case {
    std::string method;
    std::optional<std::string> body;
    Headers headers;
    std::string want_length;  // Content-Length as received; "" for none
  };
  const Case cases[] = {
      {"GET", std::nullopt, {}, ""},
      {"POST",
       std::string(R"({"a":1})"),
       {{"Content-Type", "application/json"}, {"User-Agent", "kestrine-cli"}},
       "7"},
      {"POST", std::nullopt, {}, "0"},
      {"PUT",
       std::string("\x00\x01png", 5),
       {{"Accept", "application/json"}},
       "5"},
      {"DELETE", std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const size_t before = server.Requests().size();
    Result<Response> r = Send({.method = c.method,
                               .url = server.url() + "/echo?x=1",
                               .headers = c.headers,
                               .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "\"ok\"");
    EXPECT_EQ(r->Header("content-type"), "application/json");
    const testkit::HttpRequest got = server.Requests().at(before);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/echo?x=1");
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.Header("Content-Length"), c.want_length);
    // Nothing of the client's own beyond what HTTP needs.
    for (const char* name :
         {"Accept", "Content-Type", "User-Agent", "Authorization", "Expect"}) {
      std::string want;
      for (const auto& [n, v] : c.headers) {
        if (n == name) want = v;
      }
      EXPECT_EQ(got.HasHeader(name), !want.empty()) << name;
      EXPECT_EQ(got.Header(name), want) << name;
    }
  }
}

TEST(HttpClient, AnyStatusIsAResponse) {
  HttpServer server;
  server.Route("GET", "/gone", HttpReply::Error(503, "", "down"));
  Result<Response> r = Send({.url = server.url() + "/gone"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"error":{"message":"down"}})");
  EXPECT_EQ(r->url, server.url() + "/gone");
}

TEST(HttpClient, FailuresNameTheirCause) {
  HttpServer server;
  HttpReply closed;
  closed.fault = HttpReply::Fault::kClose;
  HttpReply reset;
  reset.fault = HttpReply::Fault::kReset;
  server.Route("GET", "/close", closed);
  server.Route("GET", "/reset", reset);
  struct Case {
    std::string url;
    FailureKind want;
  };
  const Case cases[] = {
      {testkit::RefusingUrl() + "/x", FailureKind::kRefused},
      {server.url() + "/reset", FailureKind::kReset},
      {server.url() + "/close", FailureKind::kOther},
      {"ftp://127.0.0.1/x", FailureKind::kOther},
      {"not an address", FailureKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<Response> r = Send({.url = c.url});
    ASSERT_FALSE(r);
    ASSERT_NE(FailureOf(r.error()), nullptr);
    EXPECT_EQ(FailureOf(r.error())->kind, c.want);
    EXPECT_TRUE(r.error().message().starts_with("GET " + c.url + ": "))
        << r.error().message();
  }
}

TEST(HttpClient, TheTimeLimitBoundsTheWholeExchange) {
  HttpServer server;
  HttpReply slow = HttpReply::Json(200, "late");
  slow.delay = milliseconds(5000);
  server.Route("GET", "/slow", slow);
  // Each hop is well inside the limit; together they are not.
  HttpReply hop = HttpReply::Redirect(302, "/hop2");
  hop.delay = milliseconds(300);
  server.Route("GET", "/hop1", hop);
  HttpReply last = HttpReply::Json(200, "done");
  last.delay = milliseconds(300);
  server.Route("GET", "/hop2", last);

  for (const char* path : {"/slow", "/hop1"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    Result<Response> r = Send({.url = server.url() + path,
                               .timeout = milliseconds(450),
                               .max_redirects = 5});
    ASSERT_FALSE(r);
    ASSERT_NE(FailureOf(r.error()), nullptr);
    EXPECT_EQ(FailureOf(r.error())->kind, FailureKind::kTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  }
  // With room for both hops the same exchange succeeds.
  Result<Response> r = Send({.url = server.url() + "/hop1",
                             .timeout = milliseconds(5000),
                             .max_redirects = 5});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "\"done\"");
}

TEST(HttpClient, RedirectsAsTheCallerSays) {
  HttpServer server;
  server.Route("*", "/to-target-302", HttpReply::Redirect(302, "/target"));
  server.Route("*", "/to-target-307", HttpReply::Redirect(307, "/target"));
  server.Route("*", "/to-target-303", HttpReply::Redirect(303, "/target"));
  server.Route("*", "/loop", HttpReply::Redirect(302, "/loop"));
  server.Route("*", "/to-file", HttpReply::Redirect(302, "file:///etc/passwd"));
  server.Route("*", "/target", [](const testkit::HttpRequest& r) {
    return HttpReply::Json(200, r.method + " " + r.body);
  });

  // Not followed: the redirect is the answer.
  Result<Response> r = Send({.url = server.url() + "/to-target-302"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/target");

  struct Case {
    std::string path;
    std::string want_body;
  };
  const Case cases[] = {
      {"/to-target-302", "\"GET \""},
      {"/to-target-303", "\"GET \""},
      {"/to-target-307", "\"POST payload\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    r = Send({.method = "POST",
              .url = server.url() + c.path,
              .body = std::string("payload"),
              .max_redirects = 3});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want_body);
    EXPECT_EQ(r->url, server.url() + "/target");
  }

  r = Send({.url = server.url() + "/loop", .max_redirects = 3});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("stopped after 3 redirects"),
            std::string::npos);
  EXPECT_EQ(server.Requests("/loop").size(), 4u);

  r = Send({.url = server.url() + "/to-file", .max_redirects = 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureOf(r.error())->kind, FailureKind::kOther);
}

TEST(HttpClient, CredentialsNeverLeaveTheirOrigin) {
  HttpServer home;
  HttpServer other;
  const std::string same_server_other_host =
      "http://localhost:" + std::to_string(home.port());
  home.Route("GET", "/here", HttpReply::Redirect(302, "/landing"));
  home.Route("GET", "/away",
             HttpReply::Redirect(302, other.url() + "/landing"));
  home.Route("GET", "/renamed",
             HttpReply::Redirect(307, same_server_other_host + "/landing"));
  home.Route("GET", "/landing", HttpReply::Json(200, "home"));
  other.Route("GET", "/landing",
              HttpReply::Redirect(302, home.url() + "/landing"));

  struct Case {
    std::string path;
    // Whether each request of the exchange, in order, carried them.
    std::vector<bool> carried;
  };
  const Case cases[] = {
      {"/here", {true, true}},
      {"/away", {true, false, true}},  // back home again
      {"/renamed", {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t home_before = home.Requests().size();
    const size_t other_before = other.Requests().size();
    Result<Response> r = Send({.url = home.url() + c.path,
                               .headers = {{"Cookie", "session=1"}},
                               .bearer = "secret-token",
                               .max_redirects = 5});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "\"home\"");
    // The requests of this exchange in the order they were made.
    std::vector<testkit::HttpRequest> seen;
    auto h = home.Requests();
    auto o = other.Requests();
    seen.push_back(h.at(home_before));
    if (c.path == "/away") {
      seen.push_back(o.at(other_before));
      seen.push_back(h.at(home_before + 1));
    } else {
      seen.push_back(h.at(home_before + 1));
    }
    ASSERT_EQ(seen.size(), c.carried.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].Header("Authorization"),
                c.carried[i] ? "Bearer secret-token" : "");
      EXPECT_EQ(seen[i].Header("Cookie"), c.carried[i] ? "session=1" : "");
    }
  }
}

TEST(HttpClient, AnAnswerIsReadOnlyUpToItsBound) {
  HttpServer server;
  constexpr size_t kBound = 64 * 1024;
  const auto body = [](size_t n, bool chunked) {
    HttpReply r;
    r.body = std::string(n, 'x');
    r.chunked = chunked;
    return r;
  };
  // A server that streams gives no length up front: only reading tells.
  server.Route("GET", "/fits", body(kBound, false));
  server.Route("GET", "/fits-streamed", body(kBound, true));
  server.Route("GET", "/over", body(kBound + 1, false));
  server.Route("GET", "/over-streamed", body(1 << 20, true));
  HttpReply redirect = body(kBound + 1, true);
  redirect.status = 302;
  redirect.headers = {{"Location", "/fits"}};
  server.Route("GET", "/redirect-over", redirect);
  struct Case {
    std::string path;
    bool fits;
  };
  const Case cases[] = {
      {"/fits", true},           {"/fits-streamed", true},  {"/over", false},
      {"/over-streamed", false}, {"/redirect-over", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.url() + c.path;
    Result<Response> r =
        Send({.url = url, .max_redirects = 3, .max_body = kBound});
    if (c.fits) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body.size(), kBound);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_NE(FailureOf(r.error()), nullptr);
    EXPECT_EQ(FailureOf(r.error())->kind, FailureKind::kTooLarge);
    EXPECT_EQ(r.error().message(),
              "GET " + url + ": the answer is larger than 64 KiB");
  }
}

TEST(HttpClient, ABodyIsNeverSentOnToAnotherOrigin) {
  HttpServer home;
  HttpServer other;
  const auto target = [](const testkit::HttpRequest& r) {
    return HttpReply::Json(200, r.method + " " + r.body);
  };
  home.Route("*", "/target", target);
  other.Route("*", "/target", target);
  for (const int status : {307, 308}) {
    home.Route("*", "/away-" + std::to_string(status),
               HttpReply::Redirect(status, other.url() + "/target"));
    home.Route("*", "/here-" + std::to_string(status),
               HttpReply::Redirect(status, "/target"));
  }
  home.Route("*", "/away-303",
             HttpReply::Redirect(303, other.url() + "/target"));
  struct Case {
    std::string path;
    std::optional<std::string> body;
    std::string want;  // the answer's body; empty: the exchange fails
  };
  const Case cases[] = {
      {"/away-307", "device_code=secret", ""},
      {"/away-308", "device_code=secret", ""},
      {"/here-307", "device_code=secret", "\"POST device_code=secret\""},
      {"/here-308", "device_code=secret", "\"POST device_code=secret\""},
      // Nothing to carry: a bodiless POST, or a 303 that turns into a GET.
      {"/away-307", std::nullopt, "\"POST \""},
      {"/away-303", "device_code=secret", "\"GET \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.body ? " with a body" : ""));
    const size_t before = other.Requests().size();
    const std::string url = home.url() + c.path;
    Result<Response> r = Send(
        {.method = "POST", .url = url, .body = c.body, .max_redirects = 3});
    if (!c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, c.want);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "POST " + url + ": redirected to " + other.url() +
                  ", which would get the request's body; not followed");
    EXPECT_EQ(other.Requests().size(), before);
  }
}

TEST(HttpClient, AHeaderCannotAddAnother) {
  HttpServer server;
  server.Route("*", "/h", HttpReply::Json(200, "ok"));
  struct Case {
    Headers headers;
    std::string bearer;
    std::string want;  // the end of the error text
  };
  const Case cases[] = {
      {{{"Content-Type", "audio/wav\r\nX-Evil: 1"}},
       "",
       "header Content-Type holds a line break"},
      {{{"Accept", std::string("a\0b", 3)}},
       "",
       "header Accept holds a line break"},
      {{{"X-A\nX-B", "1"}}, "", "a header name holds a line break or a colon"},
      {{}, "key\n", "header Authorization holds a line break"},
      {{{"Authorization", "Bearer sk-secret\r\n"}},
       "",
       "header Authorization holds a line break"},
  };
  for (const Case& c : cases) {
    Result<Response> r = Send({.method = "POST",
                               .url = server.url() + "/h",
                               .headers = c.headers,
                               .bearer = c.bearer});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), "POST " + server.url() + "/h: " + c.want);
    EXPECT_EQ(FailureOf(r.error())->kind, FailureKind::kOther);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpUrl, PartsAndOrigin) {
  struct Case {
    std::string text;
    std::string host, path, origin;
  };
  const Case cases[] = {
      {"https://Accounts.Example.com/v1/me?x=1", "Accounts.Example.com",
       "/v1/me", "https://accounts.example.com"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "/", "http://127.0.0.1:8080"},
      {"https://example.com:443/a", "example.com:443", "/a",
       "https://example.com"},
      {"http://[::1]:80/", "[::1]:80", "/", "http://[::1]"},
      // Escapes in a host name are read as the name they spell.
      {"http://ex%41mple.com/", "exAmple.com", "/", "http://example.com"},
      {"http://a%33b/", "a3b", "/", "http://a3b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> u = ParseUrl(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(Origin(*u), c.origin);
    // The origin decides where a body may follow a redirect: it reads back
    // as itself.
    Result<Url> again = ParseUrl(c.origin);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(Origin(*again), c.origin);
  }
  // A host name that spells a "%" or a control character through escapes
  // names no host, and its origin would read back as another (or not at
  // all): refused, as the raw characters are.
  for (const char* bad :
       {"", "/v1/me", "ftp://example.com/", "https://", "http://a%25b/",
        "http://%25%25%2533/", "http://a%7fb/", "http://a%01b/",
        // Spelled through escapes, these would be other hosts written
        // plainly: 0.0.1.77, "a" with a path, "b" with a user name.
        "http://%33%33%33/", "http:/%3333", "http://a%2fb/", "http://a%40b/"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
  // Only what precedes a NUL would be read.
  EXPECT_FALSE(ParseUrl(std::string_view("http://a\0.example.com/", 23)));
}

}  // namespace
}  // namespace kst::http
