/*
 * Tests link ids and delete addresses as tables of inputs and results, and deletion against a
 * local test server. That server is given one reply per case and records what it receives, so the
 * last test can check both the message DeleteLink returns and what was actually sent. Two further
 * calls cover failures that need no reply: an address that can't be derived, and a server that
 * refuses the connection.
 */
#include "share/link.h"

#include <gtest/gtest.h>

#include <string>

#include "js/json.h"
#include "testkit/http_server.h"
#include "testkit/share_server.h"

namespace kst::share {
namespace {

// The letter m and the 22 letters A to V make the 23 characters an id needs. Cutting it to 22 and
// adding a hyphen, as one case does, keeps the length and breaks only the alphabet.
constexpr char kLinkId[] = "mABCDEFGHIJKLMNOPQRSTUV";

TEST(LinkIDTest, IdsAndAddresses) {
  const std::string id = kLinkId;
  const std::pair<std::string, std::string> cases[] = {
      {id, id},
      {"  " + id + "\n", id},
      {" https://share.example/s/" + id + "/ ", id},
      {"https://share.example/e/" + id + "?x=1#top", id},
      {"http://127.0.0.1:9/v1/snapshots/" + id + "/md", id},
      {"share.example/s/" + id, ""},  // no scheme
      {"https://share.example/x/" + id, ""},
      {"https://share.example/s/" + id + "x", ""},       // 24 characters
      {"https://share.example/s/x" + id.substr(1), ""},  // bad letter
      {"https://share.example/s/" + id.substr(0, 22) + "-", ""},
      {"https://share.example/s/", ""},
      {"", ""},
      {"xABCDEFGHIJKLMNOPQRSTUV", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(LinkID(text), want) << text;
  }
}

// Ids as short as w1 suffice here, because DeleteURL checks only the characters of an id and not
// its length. The origins are compared after parsing, so S.example:443 under https equals
// s.example, while http and https on one host differ.
TEST(DeleteURLTest, OnlyWhereTheLinkLives) {
  const struct {
    std::string link, api, want;
  } cases[] = {
      {"https://s.example/s/w1", "https://s.example/v1/snapshots/w1?a=b#c",
       "https://s.example/v1/snapshots/w1"},
      {"https://S.example:443/s/w1", "HTTPS://s.example/v1/snapshots/w-_2",
       "https://s.example/v1/snapshots/w-_2"},
      {"http://127.0.0.1:8080/s/w1", "http://127.0.0.1:8080/v1/snapshots/w9",
       "http://127.0.0.1:8080/v1/snapshots/w9"},
      // An api elsewhere, or of another shape: derived from the view link.
      {"https://s.example/s/w1", "https://evil.example/v1/snapshots/w1",
       "https://s.example/v1/snapshots/w1"},
      {"https://s.example/s/w1", "http://s.example/v1/snapshots/w1",
       "https://s.example/v1/snapshots/w1"},
      {"https://s.example/s/w1", "https://s.example/v1/snapshots/w1/x",
       "https://s.example/v1/snapshots/w1"},
      {"https://s.example/s/w1", "", "https://s.example/v1/snapshots/w1"},
      // Nothing to go on.
      {"https://s.example/e/w1", "", ""},
      {"https://s.example/e/w1", "https://other.example/v1/snapshots/w1", ""},
      {"https://s.example/s/w1/x", "", ""},
      {"ftp://s.example/s/w1", "ftp://s.example/v1/snapshots/w1", ""},
      {"/s/w1", "", ""},
      {"", "https://s.example/v1/snapshots/w1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeleteURL(c.link, c.api), c.want) << c.link << " " << c.api;
  }
}

TEST(DeleteLinkTest, AnswersAndFailures) {
  testkit::ShareServer server;
  const std::string view = server.url() + "/s/" + kLinkId;
  const std::string api = server.url() + "/v1/snapshots/" + kLinkId;
  const std::string path = std::string("/v1/snapshots/") + kLinkId;
  using R = testkit::HttpReply;
  // The delayed reply takes 10 seconds against a timeout of one, so it must end like the reset
  // connection: with no response at all.
  const struct {
    R reply;
    std::string want;  // empty: deleted
  } cases[] = {
      {R{.status = 204}, ""},
      {R::Error(404, "not_found"), ""},
      {R{.status = 410}, ""},
      {R::Error(401, "unauthorized"), "not allowed"},
      {R::Error(403, "forbidden"), "not allowed"},
      {R::Error(500, "oops"), "share server error"},
      {R{.status = 503}, "share server error"},
      {R{.status = 418}, "HTTP 418"},
      // A redirected delete is not followed.
      {R::Redirect(302, server.url() + "/elsewhere"), "HTTP 302"},
      {R{.fault = R::Fault::kReset}, "can't reach the share server"},
      {R{.status = 204, .delay = std::chrono::seconds(10)},
       "can't reach the share server"},
  };
  for (const auto& c : cases) {
    // Queued just before its call, so each delete meets the reply of its own case.
    server.http().Queue("DELETE", path, c.reply);
    Status done = DeleteLink(view, api, "tok", std::chrono::milliseconds(1000));
    EXPECT_EQ(done ? "" : done.error().message(), c.want) << c.reply.status;
  }
  // The token went as the bearer, to the API address; nothing else went.
  const auto requests = server.http().Requests();
  // One request per case, the reset and timed-out ones included. A followed redirect or a second
  // try would make the count larger.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  }

  // An /e/ link gives no delete address by itself and the API address is empty, so this fails
  // before anything is sent.
  Status lost = DeleteLink(server.url() + "/e/" + kLinkId, "", "tok",
                           std::chrono::seconds(1));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "can't tell where this link lives");
  // Here the address can be derived from the /s/ path; it is the connection that fails.
  Status refused = DeleteLink(testkit::RefusingUrl() + "/s/" + kLinkId, "",
                              "tok", std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "can't reach the share server");
}

}  // namespace
}  // namespace kst::share
