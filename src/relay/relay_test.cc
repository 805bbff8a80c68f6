#include "relay/relay.h"

#include <gtest/gtest.h>

#include "js/json.h"

namespace kst::relay {
namespace {

TEST(RelayTest, OffWithoutAnAccountAndStopTellsOfChanges) {
  int changes = 0;
  Callbacks callbacks;
  callbacks.key = [] { return std::string(); };
  callbacks.changed = [&] { ++changes; };
  Relay r(std::move(callbacks));
  r.Refresh();
  EXPECT_EQ(r.state(), "off");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(js::Stringify(r.Status()),
            R"({"state":"off","devices":[],"requests":[]})");
  r.Stop("connecting");
  r.Stop("connecting");
  r.Stop("off");
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace kst::relay
