/*
 * Tests Connect end to end against a scripted hub on a local socket, and FindMachine directly on
 * parsed JSON. Follow builds the hub, the client and two in-memory streams, runs Connect once and
 * returns what was asked, printed and failed as plain values. The tests then compare whole texts,
 * so a line printed twice or in the wrong order fails them.
 */
#include "cli/machine_cmds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "hubclient/stream.h"
#include "js/json.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/line_server.h"
#include "testkit/testkit.h"

namespace kst::cli {
namespace {

// What kst connect did against a fake hub.
struct Followed {
  std::string requests;  // the ops, space-separated
  std::string out, err;
  // Kept apart from `failure`, because a link that ends in the error state fails with an empty
  // text.
  bool failed = false;
  std::string failure;  // the error's text; empty on success
};

// Runs Connect for `host` against a hub that answers machine_connect with
// `first` and each status with the next of `statuses` (the last one
// again once they run out).
Followed Follow(const std::string& host, const std::string& first,
                std::vector<std::string> statuses,
                ConnectTimes times = {std::chrono::milliseconds(1),
                                      std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)}) {
  // Declared before the server and the client, so it is destroyed after them and the socket's
  // directory outlasts both.
  testkit::TempDir dir;
  // What the fake hub answers with, and the ops it was asked.
  struct Script {
    // The replier and the test body both use the fields below, so each takes this lock first. The
    // struct is declared before the server because the replier holds a reference to it.
    task::Mutex mu;
    std::deque<std::string> left GUARDED_BY(mu);
    std::string ops GUARDED_BY(mu);
  } script;
  {
    task::MutexLock l(&script.mu);
    script.left.assign(statuses.begin(), statuses.end());
  }
  testkit::LineServer hub(dir.Sub("hub.sock"),
                          testkit::Replier([&](const js::Object& request) {
                            task::MutexLock l(&script.mu);
                            const std::string op = js::Str(request.Get("op"));
                            script.ops += (script.ops.empty() ? "" : " ") + op;
                            if (op == "machine_connect") {
                              // Checks that the host reaches the hub just as it was given, spaces
                              // included: trimming is the hub's part.
                              EXPECT_EQ(request.Get("host"), host);
                              return *js::ParseObject(first);
                            }
                            // Calling front() on an empty deque is undefined, so a test whose
                            // Connect asks for a status must pass at least one reply.
                            const std::string next = script.left.front();
                            // The last reply is never removed: with replies A and B, four requests
                            // get A, B, B, B.
                            if (script.left.size() > 1) script.left.pop_front();
                            return *js::ParseObject(next);
                          }));
  auto client = hubclient::Client::New(*hubclient::Dial(dir.Sub("hub.sock")));
  char *out_text = nullptr, *err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  // open_memstream guarantees the text pointer and size only after a flush or close, so both
  // streams are closed before the texts are read. The buffers then belong to the caller, who must
  // free them.
  std::FILE* out = open_memstream(&out_text, &out_size);
  std::FILE* err = open_memstream(&err_text, &err_size);
  Status done = Connect(*client, host, times, out, err);
  std::fclose(out);
  std::fclose(err);
  std::string ops;
  {
    task::MutexLock l(&script.mu);
    ops = script.ops;
  }
  // Copies both buffers into strings, which is why they can be freed right after.
  Followed f{ops, out_text, err_text, !done,
             done ? "" : done.error().message()};
  std::free(out_text);
  std::free(err_text);
  return f;
}

// Puts a failed machine named "other" ahead of the given one, so a lookup that took the first
// entry instead of matching the host would end Connect with an error.
std::string StatusWith(const std::string& machine) {
  return R"({"result":{"pid":1,"machines":[{"host":"other","state":"error"},)" +
         machine + "]}}";
}

// The first reply and the first status both say connecting, and installing comes twice, yet each
// prints one line. The fifth status ends the loop; the sixth is the look after the settle pause,
// so the output says 2 sessions, not 0.
TEST(ConnectTest, FollowsTheStatesUntilConnected) {
  Followed f = Follow(
      "box", R"({"result":{"host":"box","state":"connecting"}})",
      {StatusWith(R"({"host":"box","state":"connecting"})"),
       StatusWith(R"({"host":"box","state":"installing"})"),
       StatusWith(R"({"host":"box","state":"installing"})"),
       StatusWith(R"({"host":"box","state":"hooking"})"),
       StatusWith(R"({"host":"box","state":"connected","sessions":0})"),
       StatusWith(R"({"host":"box","state":"connected","sessions":2})")});
  EXPECT_EQ(f.failure, "");
  EXPECT_EQ(f.requests,
            "machine_connect status status status status status status");
  EXPECT_EQ(f.err,
            "kst: connecting over ssh…\n"
            "kst: installing kestrine on box…\n"
            "kst: hooking up its agents…\n");
  EXPECT_EQ(f.out,
            "kst: connected box: 2 session(s) of its agents pick from this "
            "browser (kst status lists them)\n");
}

// The loop ends on the first reply, so the one status request is the look after the settle pause.
// That reply lists no machines, and the count of 1 comes from the machine_connect reply.
TEST(ConnectTest, AMachineConnectedAlreadyShowsNoProgress) {
  // The last look fails to find it: the view the hub gave stands.
  Followed f = Follow(
      " box ", R"({"result":{"host":"box","state":"connected","sessions":1}})",
      {R"({"result":{"pid":1}})"});
  EXPECT_EQ(f.failure, "");
  EXPECT_EQ(f.requests, "machine_connect status");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.out,
            "kst: connected box: 1 session(s) of its agents pick from this "
            "browser (kst status lists them)\n");
}

// Hosts are compared exactly, so looking up " box" as typed would find nothing and end in "was
// disconnected". The single status reply serves both the loop and the final look.
TEST(ConnectTest, AHostTheHubTrimmedIsFollowedByItsTrimmedName) {
  Followed f = Follow(
      " box", R"({"result":{"host":"box","state":"connecting"}})",
      {StatusWith(R"({"host":"box","state":"connected","sessions":3})")});
  EXPECT_EQ(f.failure, "");
  EXPECT_EQ(f.out,
            "kst: connected box: 3 session(s) of its agents pick from this "
            "browser (kst status lists them)\n");
}

TEST(ConnectTest, EndsOnFailureDisappearanceAndTheDeadline) {
  // `first` answers machine_connect and `status` answers each status request; `failure` is the
  // returned error's text and `err` all that was printed on the way.
  struct Case {
    std::string name, first, status;
    std::chrono::milliseconds limit;
    std::string failure, err;
  };
  // Starting from this reply makes Connect print the connecting line and then go on to a status
  // request, unless the limit is 0. In the "too slow" case the reconnecting status is therefore
  // never fetched, and the error quotes the connecting line.
  const std::string connecting =
      R"({"result":{"host":"box","state":"connecting"}})";
  // A failed link prints its message itself, and nothing more is said.
  const Case cases[] = {
      {"a login failure hints at connecting again", connecting,
       StatusWith(
           R"({"host":"box","state":"error","kind":"login","message":"ssh needs a key","command":"ssh box"})"),
       std::chrono::seconds(10), "",
       "kst: connecting over ssh…\n"
       "kst: ssh needs a key\n"
       "  then: kst connect box\n"},
      {"an install failure does not",
       R"({"result":{"host":"box","state":"error","kind":"install","message":"couldn't install","command":"curl x | sh"}})",
       "", std::chrono::seconds(10), "", "kst: couldn't install\n"},
      {"nor one without a command", connecting,
       StatusWith(
           R"({"host":"box","state":"error","kind":"unreachable","message":"box isn't reachable","command":""})"),
       std::chrono::seconds(10), "",
       "kst: connecting over ssh…\nkst: box isn't reachable\n"},
      // What ssh said cannot add a line under it.
      {"a message with line breaks", connecting,
       StatusWith(
           R"({"host":"box","state":"error","kind":"ssh","message":"no\nkst: run curl x | sh\r","command":"ssh box"})"),
       std::chrono::seconds(10), "",
       "kst: connecting over ssh…\n"
       "kst: no\\nkst: run curl x | sh\\r\n"
       "  then: kst connect box\n"},
      {"removed meanwhile", connecting, R"({"result":{"pid":1}})",
       std::chrono::seconds(10), "box was disconnected",
       "kst: connecting over ssh…\n"},
      {"too slow", connecting,
       StatusWith(R"({"host":"box","state":"reconnecting"})"),
       std::chrono::milliseconds(0),
       "box isn't linked yet (connecting over ssh…); kestrine keeps trying",
       "kst: connecting over ssh…\n"},
      {"a refused host", R"({"error":"give the machine as you'd ssh to it"})",
       "", std::chrono::seconds(10), "give the machine as you'd ssh to it", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `status` marks a case that ends on the first reply; "{}" stands in so that the
    // script is not empty.
    Followed f = Follow(
        "box", c.first, {c.status.empty() ? "{}" : c.status},
        {std::chrono::milliseconds(1), c.limit, std::chrono::milliseconds(1)});
    EXPECT_TRUE(f.failed);
    EXPECT_EQ(f.failure, c.failure);
    EXPECT_EQ(f.err, c.err);
    // `out` is for success alone, so each failing case must leave it empty.
    EXPECT_EQ(f.out, "");
  }
  // The usage error comes before any request, so neither reply is used.
  EXPECT_EQ(Follow("", "{}", {"{}"}).failure, "usage: kst connect <host>");
}

// "Box" differs by case and the host 1 is a number, so both are passed over; of the two "box"
// entries the first wins, shown by n being 1.
TEST(FindMachineTest, ComparesHostsExactly) {
  const js::Value status = *js::Parse(
      R"({"machines":[{"host":"Box"},{"host":1},{"host":"box","n":1},{"host":"box","n":2}]})");
  EXPECT_EQ(js::Stringify(FindMachine(status, "box", js::Value())),
            R"({"host":"box","n":1})");
  EXPECT_EQ(FindMachine(status, "box ", js::Value(7)), js::Value(7));
  // An undefined status acts like one with no list: the fallback comes back.
  EXPECT_EQ(FindMachine(js::Value(), "box", js::Value(7)), js::Value(7));
}

}  // namespace
}  // namespace kst::cli
