/*
 * Runs Fetch against servers started by the tests and checks both the request that arrives and the
 * value or error that comes back. The fixture points KESTRINE_SHARE_URL at its own server, which
 * is where a bare id goes when the server argument is empty. ServerErrorOf tells the two kinds of
 * failure apart: an answer with an error status carries a ServerError, an exchange that got no
 * usable answer does not. The last test needs no fixture, as it names its TLS server in each call.
 */
#include "share/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "js/json.h"
#include "share/client.h"
#include "share/error.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"
#include "testkit/ws_server.h"

namespace kst::share {
namespace {

// An id that LinkID accepts, 23 characters long; the link cases use "short" as one it rejects.
constexpr std::string_view kId = "w0123456789ABCDEFabcdef";

class FetchTest : public ::testing::Test {
 protected:
  // Has to be declared before share_env_, whose initialiser calls url() on it: members are built
  // in order of declaration and destroyed in reverse.
  testkit::HttpServer server_;
  testkit::ScopedEnv share_env_{"KESTRINE_SHARE_URL", server_.url()};
  const std::string path_ = "/v1/snapshots/" + std::string(kId);
};

TEST_F(FetchTest, EachFormatAsksAndReadsItsOwnWay) {
  server_.Route("GET", path_, [](const testkit::HttpRequest& r) {
    if (r.query == "format=md") {
      // The two spaces at the end show that markdown comes back untrimmed.
      return testkit::HttpReply{.body = "# Card\n\nbody  "};
    }
    // An undefined html is left out of the JSON text, which is why the kJson case reads back
    // {"id":"x"} alone.
    return testkit::HttpReply::Json(
        200, js::NewObject("id", "x", "html",
                           r.query == "include=html" ? js::Value("<p>hi</p>")
                                                     : js::Value()));
  });
  struct Case {
    FetchFormat format;
    std::string want;  // the result as JSON
    std::string query, accept;
  };
  const Case cases[] = {
      {FetchFormat::kMarkdown, R"("# Card\n\nbody  ")", "format=md",
       "text/markdown"},
      {FetchFormat::kJson, R"({"id":"x"})", "", "application/json"},
      {FetchFormat::kHtml, R"("<p>hi</p>")", "include=html",
       "application/json"},
  };
  for (const Case& c : cases) {
    // Fetch compares the id with the trimmed link and, when they match, builds <server>/s/<id>;
    // without the trimming this padded id would be taken for an address and refused.
    Result<js::Value> got = Fetch("  " + std::string(kId) + "\n", "", c.format);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(js::Stringify(*got), c.want);
    const testkit::HttpRequest r = server_.Requests().back();
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.Header("Accept"), c.accept);
    EXPECT_EQ(r.Header("User-Agent"), "kestrine-cli");
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }

  // A JSON form that does not parse is null; an HTML form without html is
  // empty.
  server_.Route("GET", path_, testkit::HttpReply{.body = "not json"});
  // A status in the 200s is enough for success: a body that does not parse changes the value, not
  // the outcome.
  EXPECT_EQ(js::Stringify(*Fetch(kId, "", FetchFormat::kJson)), "null");
  EXPECT_EQ(js::Stringify(*Fetch(kId, "", FetchFormat::kHtml)), R"("")");
}

TEST_F(FetchTest, LinksAndWhereTheyAreFetchedFrom) {
  testkit::HttpServer other;
  // Each server answers with its own URL, so the fetched text tells which of the two was asked.
  for (testkit::HttpServer* s : {&server_, &other}) {
    s->Route("GET", path_, testkit::HttpReply{.body = s->url()});
  }
  const std::string elsewhere =
      "http://127.0.0.1:" + std::to_string(other.port());
  struct Case {
    std::string link, server;
    std::string want;  // the text fetched, or the error
  };
  const std::string id(kId);
  const Case cases[] = {
      // A bare id goes to the share server in use, or to --server.
      {id, "", server_.url()},
      {id, elsewhere + "/", other.url()},
      // An address goes to its own origin, whatever --server says.
      {elsewhere + "/e/" + id, server_.url(), other.url()},
      {"HTTP://127.0.0.1:" + std::to_string(other.port()) + "/s/" + id + "/",
       "", other.url()},
      {elsewhere + "/v1/snapshots/" + id + "?x=1", "", other.url()},
      // Not share links.
      {"hello", "", "not a link: hello"},
      {"file:///s/" + id, "", "not a link: file:///s/" + id},
      {"https://example.com/pricing", "",
       "not an kestrine share link (…/s/<id>): https://example.com/pricing"},
      {"ftp://example.com/s/" + id, "",
       "not an kestrine share link (…/s/<id>): ftp://example.com/s/" + id},
      {"mailto:" + id, "",
       "not an kestrine share link (…/s/<id>): mailto:" + id},
      {elsewhere + "/s/short", "",
       "not an kestrine share link (…/s/<id>): " + elsewhere + "/s/short"},
  };
  for (const Case& c : cases) {
    Result<js::Value> got = Fetch(c.link, c.server, FetchFormat::kMarkdown);
    EXPECT_EQ(got ? js::Str(*got) : got.error().message(), c.want) << c.link;
  }
}

TEST_F(FetchTest, FailuresSayWhatWentWrong) {
  const std::string origin = server_.url();
  struct Case {
    testkit::HttpReply reply;
    std::string message;
    std::string code;  // of the share server's error; "-": none
    int status = 0;
  };
  // For a body that is no JSON, TextErrorBody makes the trimmed text the message and looks for a
  // code after "- error: ": the 404 gives "not_found", the 500 none. The 502 has an empty body, so
  // NewError falls back to the status. The 302 is not followed, so its target is not contacted.
  const Case cases[] = {
      {testkit::HttpReply{.status = 404,
                          .headers = {{"Content-Type", "text/markdown"}},
                          .body = "\n- error: not_found\n"},
       "share server: - error: not_found", "not_found", 404},
      {testkit::HttpReply{.status = 500, .body = "  it broke  "},
       "share server: it broke", "", 500},
      {testkit::HttpReply::Error(410, "gone", "that link expired"),
       "share server: that link expired", "gone", 410},
      {testkit::HttpReply{.status = 502}, "share server: HTTP 502", "", 502},
      {testkit::HttpReply::Redirect(302, "http://127.0.0.1:1/"),
       "can't reach " + origin + " (TypeError)", "-"},
      {testkit::HttpReply{.fault = testkit::HttpReply::Fault::kReset},
       "can't reach " + origin + " (ECONNRESET)", "-"},
  };
  for (const Case& c : cases) {
    server_.Queue("GET", path_, c.reply);
    // The format plays no part in reading an error: the body is tried as JSON first, so the 410
    // case yields its code although markdown was asked for.
    Result<js::Value> got = Fetch(kId, "", FetchFormat::kMarkdown);
    ASSERT_FALSE(got) << js::Stringify(*got);
    EXPECT_EQ(got.error().message(), c.message);
    const ServerError* e = ServerErrorOf(got.error());
    if (c.code == "-") {
      EXPECT_EQ(e, nullptr) << c.message;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.message;
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->status, c.status);
  }

  // No answer within the limit, or nobody there at all.
  server_.Queue("GET", path_,
                testkit::HttpReply{.delay = std::chrono::seconds(30)});
  // The 300 ms limit has to end the wait, well before both the 30-second reply and the default
  // limit of 20 seconds.
  Result<js::Value> slow =
      Fetch(kId, "", FetchFormat::kJson, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "can't reach " + origin + " (TimeoutError)");
  const std::string refusing = testkit::RefusingUrl();
  // The server argument wins over the address the fixture put in the environment.
  Result<js::Value> refused = Fetch(kId, refusing, FetchFormat::kJson);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "can't reach " + refusing + " (ECONNREFUSED)");
}

TEST(ShareTls, AServerWithoutATrustedCertificateHearsNothing) {
  // A TLS server on 127.0.0.1 whose certificate no authority of this
  // machine signed: neither a fetch nor a publishing call (with its key)
  // reaches it.
  testkit::UntrustedTlsServer server;
  const std::string origin = server.Origin();
  Result<js::Value> fetched =
      Fetch(origin + "/s/" + std::string(kId), "", FetchFormat::kJson);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(),
            "can't reach " + origin + " (TypeError)");
  // The same origin, now reached through the server argument instead of the link's own address.
  Result<js::Value> fetched_by_id = Fetch(kId, origin, FetchFormat::kJson);
  ASSERT_FALSE(fetched_by_id);
  EXPECT_EQ(fetched_by_id.error().message(),
            "can't reach " + origin + " (TypeError)");

  const Client client{.server = origin,
                      .key = "the-account-key",
                      .timeout = std::chrono::milliseconds(10000)};
  Result<js::Value> called =
      client.Call("POST", "/v1/snapshots", js::Value(js::NewObject()));
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().message(),
            "can't reach the share server at " + origin + " (fetch failed)");
  // Checked after all three attempts, because the error texts alone would not show that no
  // request, and so no key, had got through.
  EXPECT_EQ(server.Served(), 0);
}

}  // namespace
}  // namespace kst::share
