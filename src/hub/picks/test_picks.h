// For tests of the pick code: a hub in this process whose home (shots/,
// snapshots/) is a temporary folder, with helpers to ask it and to set up
// sessions and connection roles directly.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "clipboard/file.h"
#include "hub/picks/clipboard.h"
#include "hub/test_hub.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::hub {

// A small valid PNG (one pixel) and its standard base64.
inline constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGA"
    "WjR9awAAAABJRU5ErkJggg==";

class PicksHub {
 public:
  // Copies go to the file clipboard.txt of the home, never to the
  // desktop's clipboard. `options` as TestHub takes them; the home is
  // this fixture's.
  explicit PicksHub(HubOptions options = {}) {
    mkdir(home_.Sub("shots").c_str(), 0700);
    options.home = home_.path();
    hub_ = std::make_unique<TestHub>(OpTable{}, std::move(options));
    hub_->Task([&] {
      hub().AssertHeld();
      UseClipboard(hub(), clipboard::FileBackend(home_.Sub("clipboard.txt")));
    });
  }

  TestHub& t() { return *hub_; }
  Hub& hub() { return hub_->hub(); }
  const std::string& home() const { return home_.path(); }
  std::string Shot(std::string_view id) const {
    return home_.Sub("shots/" + std::string(id) + ".png");
  }

  // A new client connection that the hub has registered (it is the last
  // of the hub's connection list when this returns).
  std::unique_ptr<testkit::LineClient> Connect() {
    auto c = hub_->Connect();
    c->Send(R"({"id":"hi","op":"sessions"})");
    EXPECT_TRUE(c->ReadLine().has_value());
    return c;
  }

  // The hub's connection record of the last connection made.
  ConnRef LastConn() {
    ConnRef c;
    hub_->Task([&] {
      hub().AssertHeld();
      c = hub().conns.back();
    });
    return c;
  }

  // Sends `request` (JSON) and returns the reply parsed; lines that are
  // not replies (pushes) before it are dropped.
  static js::Value Ask(testkit::LineClient& c, std::string_view request) {
    c.Send(request);
    while (true) {
      js::Value line = c.ReadValue();
      if (!line.IsObject() || !js::Get(line, "type").IsString()) return line;
    }
  }

  // Registers a session directly (no process behind it).
  void AddSession(const std::string& id, const std::string& label,
                  const std::string& host = "") {
    hub_->Task([&] {
      hub().AssertHeld();
      auto s = std::make_shared<Session>();
      s->id = id;
      s->label = label;
      s->host = host;
      hub().sessions.store.Set(s);
    });
  }

 private:
  testkit::TempDir home_;
  std::unique_ptr<TestHub> hub_;
};

}  // namespace kst::hub
