#include "mac/app/shell/signin_callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/json.h"

namespace kst::mac {
namespace {

using ::testing::ElementsAre;

TEST(SignInLinkTest, TakesCodeAndStateOfTheAppsOwnLinkOnly) {
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<Case> cases = {
      {"kestrine://signin?code=abc&state=xyz", P{"abc", "xyz"}},
      {"kestrine://signin?state=xyz&code=abc", P{"abc", "xyz"}},
      {"kestrine://signin", P{"", ""}},
      {"kestrine://signin?", P{"", ""}},
      {"kestrine://signin/?code=a#state=s", P{"a", ""}},
      // The first of a repeated item; an item without a value reads "".
      {"kestrine://signin?code=first&code=second&state=s", P{"first", "s"}},
      {"kestrine://signin?code&state=", P{"", ""}},
      // Escapes decoded, a plus sign kept; a broken escape left as it is.
      {"kestrine://signin?code=a%20b%2Bc+d&state=%E2%9C%93%zz",
       P{"a b+c+d", "✓%zz"}},
      {"kestrine://signin?other=1&code=c%3Dd&state=e=f", P{"c=d", "e=f"}},
      {"kestrine://other?code=a&state=b", std::nullopt},
      {"kestrine://SIGNIN?code=a", std::nullopt},
      {"Kestrine://signin?code=a", std::nullopt},
      {"kestrine:signin?code=a", std::nullopt},
      {"kestrine-setup://app/signin?code=a", std::nullopt},
      {"https://signin?code=a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto link = ParseSignInLink(c.url);
    ASSERT_EQ(link.has_value(), c.want.has_value()) << c.url;
    if (link) {
      EXPECT_EQ(link->code, c.want->first) << c.url;
      EXPECT_EQ(link->state, c.want->second) << c.url;
    }
  }
}

class SignInCallbackTest : public ::testing::Test {
 protected:
  SignInCallbackTest() {
    SignInCallback::Deps deps;
    deps.request = [this](const std::string& op, const js::Object& params,
                          Hub::Completion done) {
      sent_.push_back(op + " " + js::Stringify(params));
      pending_.push_back(std::move(done));
    };
    deps.toast = [this](const js::Object& spec) {
      toasts_.push_back(js::Stringify(spec));
    };
    deps.log = [this](std::string_view line) { log_.emplace_back(line); };
    deps.setup_visible = [this] { return setup_visible_; };
    deps.setup_show = [this] { ++setup_shown_; };
    deps.drawer_show = [this](const js::Object& m) {
      drawer_.push_back(js::Stringify(m));
    };
    callback_ = std::make_unique<SignInCallback>(std::move(deps));
  }

  std::vector<std::string> sent_, toasts_, log_, drawer_;
  std::vector<Hub::Completion> pending_;
  bool setup_visible_ = false;
  int setup_shown_ = 0;
  std::unique_ptr<SignInCallback> callback_;
};

TEST_F(SignInCallbackTest, HandsEachLinkToTheHubAndSaysHowItWent) {
  callback_->Open({"kestrine://signin?code=c1&state=s1",
                   "https://example.com/?code=x", "kestrine://signin"});
  EXPECT_THAT(sent_, ElementsAre(R"(login_finish {"code":"c1","state":"s1"})",
                                 R"(login_finish {"code":"","state":""})"));
  ASSERT_EQ(pending_.size(), 2u);

  // Success without a setup window: the drawer on its settings tab.
  pending_[0](js::Value(js::NewObject("state", "done")));
  EXPECT_THAT(drawer_,
              ElementsAre(R"({"type":"module_open","tab":"settings"})"));
  EXPECT_EQ(setup_shown_, 0);
  EXPECT_THAT(toasts_, ElementsAre(R"({"text":"Signed in to Kestrine"})"));

  // A failure: its text in the log and the toast, as it came.
  pending_[1](Fail("no sign-in is waiting; start it again from Kestrine"));
  EXPECT_THAT(log_,
              ElementsAre("sign-in: no sign-in is waiting; start it again "
                          "from Kestrine"));
  EXPECT_EQ(
      toasts_.back(),
      R"({"error":"Couldn't sign in: no sign-in is waiting; start it again from Kestrine"})");

  // Success with the setup window up: it comes forward, the drawer stays.
  setup_visible_ = true;
  callback_->Open({"kestrine://signin?code=c2&state=s2"});
  pending_.back()(js::Value(true));
  EXPECT_EQ(setup_shown_, 1);
  EXPECT_EQ(drawer_.size(), 1u);
  EXPECT_EQ(toasts_.back(), R"({"text":"Signed in to Kestrine"})");

  // Other URLs leave no trace.
  const size_t toasts = toasts_.size();
  callback_->Open({"kestrine://module", "kestrine-setup://app/setup.html"});
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_EQ(toasts_.size(), toasts);
  EXPECT_EQ(log_.size(), 1u);
}

}  // namespace
}  // namespace kst::mac
