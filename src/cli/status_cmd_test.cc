/*
 * Checks the exact text that StatusLines and MachineLine give for hub replies written as JSON. No
 * hub runs: each case is parsed and passed straight to the function, and the result is compared
 * with the whole expected string, so wording, spacing and order are all pinned. The first test
 * covers the status lines together, machine lines included; the second takes the states of a
 * machine on their own.
 */
#include "cli/status_cmd.h"

#include <gtest/gtest.h>

#include "cli/machine_line.h"
#include "js/json.h"

namespace kst::cli {
namespace {

TEST(StatusLinesTest, PrintsWhatTheHubReports) {
  struct Case {
    std::string reply, want;
  };
  // Without "relay" no remote sessions line is expected, and without "pid" or "picks" the word
  // undefined stands in their place. Two empty objects in "devices" are enough for "2 other
  // machine(s)", since only the array's size is read.
  const Case cases[] = {
      // An idle hub: one line, both counts 0.
      {R"({"pid":41,"browsers":[],"relay":{"state":"off","requests":[]},"sessions":[],"picks":0})",
       "hub pid 41 · 0 browser(s) · 0 session(s) · 0 pick(s)\n"},
      // A reply of an unexpected shape prints what it can.
      {R"({"browsers":{"id":1},"sessions":"x"})",
       "hub pid undefined · 0 browser(s) · 0 session(s) · undefined pick(s)\n"},
      {R"(null)",
       "hub pid undefined · 0 browser(s) · 0 session(s) · undefined pick(s)\n"},
      // An uplink's browser is counted but shows no tabs.
      {R"({"pid":7,"browsers":[{"id":3,"tabs":2},{"id":4,"tabs":5,"uplink":true}],"sessions":[],"picks":1})",
       "hub pid 7 · 2 browser(s) · 0 session(s) · 1 pick(s)\n"
       "  browser 3: 2 assigned tab(s)\n"
       "  linked to a browser on another machine\n"},
      {R"({"pid":7,"browsers":[],"machines":[{"host":"box","state":"connected","sessions":2},{"host":"pi@lab"}],"sessions":[],"picks":0})",
       "hub pid 7 · 0 browser(s) · 0 session(s) · 0 pick(s)\n"
       "  machine box: connected · 2 session(s)\n"
       "  machine pi@lab: not linked\n"},
      // The relay up, with two other machines and one asking to link.
      {R"({"pid":7,"browsers":[],"relay":{"state":"up","devices":[{},{}],"code":"ab12-cd34","requests":[{"host":"laptop","code":"9f9f-0000"}]},"sessions":[],"picks":0})",
       "hub pid 7 · 0 browser(s) · 0 session(s) · 0 pick(s)\n"
       "  remote sessions: on · 2 other machine(s) on your account · this "
       "machine's code ab12-cd34\n"
       "  laptop wants to pick from this browser (code 9f9f-0000): Allow or "
       "Deny in the browser, or kst allow / kst deny laptop\n"},
      // links.json full: its words, after the machines asking.
      {R"({"pid":7,"browsers":[],"relay":{"state":"up","devices":[],"code":"ab12-cd34","requests":[{"host":"laptop","code":"9f9f-0000"}],"linksFull":{"max":64,"host":"x","message":"links.json trusts 64 machines"}},"sessions":[],"picks":0})",
       "hub pid 7 · 0 browser(s) · 0 session(s) · 0 pick(s)\n"
       "  remote sessions: on · 0 other machine(s) on your account · this "
       "machine's code ab12-cd34\n"
       "  laptop wants to pick from this browser (code 9f9f-0000): Allow or "
       "Deny in the browser, or kst allow / kst deny laptop\n"
       "  links.json trusts 64 machines\n"},
      {R"({"relay":{"state":"connecting"}})",
       "hub pid undefined · 0 browser(s) · 0 session(s) · undefined pick(s)\n"
       "  remote sessions: connecting…\n"},
      {R"({"relay":{"state":"down"}})",
       "hub pid undefined · 0 browser(s) · 0 session(s) · undefined pick(s)\n"
       "  remote sessions: reconnecting…\n"},
      // Sessions, the one that a kst watch follows marked.
      {R"({"pid":7,"browsers":[],"sessions":[{"id":"s_1","label":"claude · app","color":"purple","watchers":1},{"id":"s_2","label":"pi · web","branch":"main","color":"blue","watchers":0,"lastPrompt":"fix it"}],"picks":0})",
       "hub pid 7 · 0 browser(s) · 2 session(s) · 0 pick(s)\n"
       "  s_1  claude · app  [purple]  · plugin connected\n"
       "  s_2  pi · web (main)  [blue]\n    \"fix it\"\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    // Each line gets its own line feed, so a line missing, added or split differently changes the
    // text. The strings belong to the returned lines, not to the parsed reply.
    for (const std::string& line : StatusLines(*js::Parse(c.reply))) {
      text += line + "\n";
    }
    // The reply is printed on failure, since the cases have no names.
    EXPECT_EQ(text, c.want) << c.reply;
  }
}

// A state that is missing, empty or unknown must read "not linked", not an empty text. The "error"
// case expects the machine's message without its host, which StatusLines writes in front.
TEST(MachineLineTest, OneLinePerState) {
  struct Case {
    std::string machine, want;
  };
  // Only "installing" expects the host within its text; "connected" shows its session count even
  // at 0.
  const Case cases[] = {
      {R"({"host":"box","state":"error","message":"ssh: no route"})",
       "ssh: no route"},
      {R"({"state":"hooking"})", "hooking up its agents…"},
      {R"({"state":"connected","sessions":0})", "connected · 0 session(s)"},
      {R"({"state":"connecting"})", "connecting over ssh…"},
      {R"({"host":"box","state":"installing"})", "installing kestrine on box…"},
      {R"({"state":"reconnecting"})", "reconnecting…"},
      {R"({"state":"tailscale_check","url":"https://login.example/a"})",
       "waiting for you to approve this Mac in Tailscale: "
       "https://login.example/a"},
      {R"({"state":""})", "not linked"},
      {R"({"state":"weird"})", "not linked"},
      {R"({})", "not linked"},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each machine text must be valid JSON.
    EXPECT_EQ(MachineLine(*js::Parse(c.machine)), c.want) << c.machine;
  }
}

}  // namespace
}  // namespace kst::cli
