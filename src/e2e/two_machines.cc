/*
 * Puts two machines on one account, then waits for what a hub reports about them. The constructor
 * registers both keys with the relay under the same account name and fills the two homes. The
 * helpers after it read until the wanted message comes or time runs out.
 */
#include "e2e/two_machines.h"

#include <chrono>

#include "e2e/hub_process.h"

namespace kst::e2e {

// Minting in the initializer list works because accounts is declared before both keys, and members
// are built in declaration order.
TwoMachines::TwoMachines()
    : desk_key(accounts.MintKey({})),
      agent_key(accounts.MintKey({.iat = testkit::NowSeconds() - 1})) {
  relay.AddKey(desk_key, "acct");
  relay.AddKey(agent_key, "acct");
  desk_home.Write("account-key", desk_key + "\n");
  desk_home.Write("browser-seen", "2026-01-01T00:00:00.000Z\n");
  agent_home.Write("account-key", agent_key + "\n");
}

std::vector<std::pair<std::string, std::optional<std::string>>>
TwoMachines::Servers() const {
  return {{"KESTRINE_RELAY_URL", relay.Url()},
          {"KESTRINE_ACCOUNTS_URL", accounts.url()}};
}

js::Value NextLinkRequest(testkit::LineClient& browser) {
  js::Value push;
  do {
    push = browser.ReadUntil("type", "link_requests");
  } while (push.IsObject() && js::Arr(js::Get(push, "requests")).empty());
  // A push that is not an object ended the loop above without a request.
  if (!push.IsObject() || js::Arr(js::Get(push, "requests")).size() != 1) {
    return js::Value();
  }
  return js::Arr(js::Get(push, "requests"))[0];
}

bool WaitForSession(testkit::LineClient& client, const std::string& id,
                    js::Value& listed) {
  return testkit::WaitUntil(
      [&] {
        listed = Ask(client, R"({"id":"list","op":"sessions"})");
        for (const js::Value& s : js::Arr(listed)) {
          if (js::Get(s, "id") == js::Value(id)) return true;
        }
        return false;
      },
      std::chrono::seconds(20));
}

}  // namespace kst::e2e
