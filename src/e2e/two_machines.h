// Black-box test helper: two machines of one account, each with its own
// home for a hub, on an accounts server and a relay server of the test's
// own. "desk" has had a browser; "agent" runs the agent and asks to link
// into desk.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "js/value.h"
#include "testkit/accounts_server.h"
#include "testkit/line_client.h"
#include "testkit/relay_server.h"
#include "testkit/testkit.h"

namespace kst::e2e {

struct TwoMachines {
  // Mints a key for each machine, lets the relay take both, and writes
  // them (and desk's browser mark) into the homes.
  TwoMachines();

  // Where a hub finds the relay and the accounts server.
  std::vector<std::pair<std::string, std::optional<std::string>>> Servers()
      const;

  testkit::AccountsServer accounts;
  std::string desk_key;
  std::string agent_key;
  testkit::RelayServer relay;
  testkit::TempDir desk_home;
  testkit::TempDir agent_home;
};

// The machine that asks to link, from the first `link_requests` push that
// desk's `browser` gets with a request in it: {id, code, host, ...};
// undefined when none comes in time or it lists more than one.
js::Value NextLinkRequest(testkit::LineClient& browser);

// Whether the hub of `client` lists the session `id` within 20 s; the last
// list it gave goes to `listed`.
bool WaitForSession(testkit::LineClient& client, const std::string& id,
                    js::Value& listed);

}  // namespace kst::e2e
