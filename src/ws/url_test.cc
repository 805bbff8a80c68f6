/*
 * Checks ParseUrl through two tables, one of URLs that parse and one of URLs that must fail. Each
 * loop puts the row's URL in the failure trace, parses it and compares the outcome with the row.
 * Error texts are compared whole, so a change of wording in the parser needs the same change here.
 */
#include "ws/url.h"

#include <gtest/gtest.h>

namespace kst::ws {
namespace {

TEST(ParseUrl, Endpoints) {
  struct Row {
    std::string url;
    bool tls;
    std::string host_header, host, port, request_uri;
  };
  // Besides plain URLs, the rows cover an upper-case scheme, bracketed addresses, user info with a
  // fragment, spaces beside an existing escape, a bare "?" and a port left empty after its colon.
  const Row rows[] = {
      {"ws://example.com", false, "example.com", "example.com", "80", "/"},
      {"wss://relay.example.com/v1/socket?id=7", true, "relay.example.com",
       "relay.example.com", "443", "/v1/socket?id=7"},
      {"http://127.0.0.1:9222/devtools/page/AB", false, "127.0.0.1:9222",
       "127.0.0.1", "9222", "/devtools/page/AB"},
      {"HTTPS://Host:8443", true, "Host:8443", "Host", "8443", "/"},
      {"ws://[::1]:9229/x", false, "[::1]:9229", "::1", "9229", "/x"},
      {"ws://[::1]/", false, "[::1]", "::1", "80", "/"},
      {"ws://user:pw@h:1/p#frag", false, "h:1", "h", "1", "/p"},
      {"ws://h/a b/%41?q=a b&r", false, "h", "h", "80", "/a%20b/%41?q=a%20b&r"},
      {"ws://h?", false, "h", "h", "80", "/?"},
      {"ws://h:/", false, "h:", "h", "80", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto ep = ParseUrl(row.url);
    // ASSERT leaves the test at the first URL that fails to parse, before `ep` is dereferenced;
    // later rows are then not run.
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    EXPECT_EQ(ep->tls, row.tls);
    EXPECT_EQ(ep->host_header, row.host_header);
    EXPECT_EQ(ep->host, row.host);
    EXPECT_EQ(ep->port, row.port);
    EXPECT_EQ(ep->request_uri, row.request_uri);
  }
}

TEST(ParseUrl, Errors) {
  struct Row {
    std::string url, want;
  };
  // "//h/x" has no colon, hence the empty scheme in its message.
  const Row rows[] = {
      {"ftp://h/", "unsupported websocket scheme \"ftp\""},
      {"localhost:9222", "unsupported websocket scheme \"localhost\""},
      {"//h/x", "unsupported websocket scheme \"\""},
      {":80", "parse \":80\": missing protocol scheme"},
      {"ws://[::1/", "parse \"ws://[::1/\": missing ']' in host"},
      {"ws://h:8x/", "parse \"ws://h:8x/\": invalid port \":8x\" after host"},
      {"ws://h/%zz", "parse \"ws://h/%zz\": invalid URL escape \"%zz\""},
      {"ws://h/\n", "parse \"ws://h/\\n\": invalid control character in URL"},
      {"ws:///path", "websocket URL has no host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto ep = ParseUrl(row.url);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().message(), row.want);
  }
}

}  // namespace
}  // namespace kst::ws
