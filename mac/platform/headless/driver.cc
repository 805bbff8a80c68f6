/*
 * Routes events by type to handlers and writes effects to a sink. Start queues the world's timed
 * events and, if asked, a thread that parses standard input; both reach Feed through the main
 * queue, so handlers run there one at a time. `mu_` guards the handler table and the sink, which
 * On, Feed, Emit and SetSink may touch from different threads.
 */
#include "mac/platform/headless/driver.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

#include "js/json.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"
#include "mac/platform/json_lines.h"
#include "mac/platform/system.h"
#include "task/mutex.h"

namespace kst::mac::headless {
namespace {

// Turns anything that is not a finite number, and any negative number, into 0, and drops
// fractions: 12.9 gives 12 and -5 gives 0.
std::chrono::milliseconds Millis(const js::Value& v) {
  double ms = v.IsNumber() && std::isfinite(v.AsNumber()) ? v.AsNumber() : 0;
  return std::chrono::milliseconds(static_cast<int64_t>(ms < 0 ? 0 : ms));
}

}  // namespace

Driver& Driver::Shared() {
  static auto* driver = new Driver;  // never destroyed: threads outlive exit
  return *driver;
}

Driver::Driver() {
  sink_ = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  handlers_["clock"] = [](const js::Object& event) {
    AdvanceClock(Millis(event.Get("advance")));
  };
  // The user grants or takes back a permission in System Settings.
  handlers_["permissions"] = [](const js::Object& event) {
    // Edits a copy and installs it whole, so code still holding the previous world sees no change.
    // The permissions object is cloned for the same reason.
    World world = *CurrentWorld();
    js::Object permissions = world.permissions.IsObject()
                                 ? world.permissions.AsObject().Clone()
                                 : js::NewObject();
    for (const char* key : {"accessibility", "screenRecording", "eventTap"}) {
      // Keys that are missing or not boolean leave the permission as it was.
      if (event.Get(key).IsBool()) permissions.Set(key, event.Get(key));
    }
    world.permissions = std::move(permissions);
    SetWorld(std::move(world));
  };
  handlers_["quit"] = [](const js::Object& event) {
    const js::Value& status = event.Get("status");
    platform::Exit(status.IsNumber() ? static_cast<int>(status.AsNumber()) : 0);
  };
}

void Driver::On(const std::string& type, Handler handler) {
  task::MutexLock lock(&mu_);
  handlers_[type] = std::move(handler);
}

void Driver::Start() {
  auto world = CurrentWorld();
  for (const js::Object& event : world->events) {
    // The tasks keep `this` and a copy of the event, so the driver must outlive the last of them.
    platform::OnMainAfter(Millis(event.Get("at")),
                          [this, event] { Feed(event); });
  }
  if (world->live_events) {
    // A harness that answers what the app does feeds it as it goes.
    std::thread([this] {
      for (std::string line; std::getline(std::cin, line);) {
        auto event = js::ParseObject(line);
        if (!event || !event->Get("type").IsString()) {
          Emit(js::NewObject("effect", "badEvent", "line", line));
          continue;
        }
        platform::OnMain([this, event = *event] { Feed(event); });
      }
    }).detach();
  }
}

void Driver::Feed(const js::Object& event) {
  const std::string& type = event.Get("type").AsString();
  Handler handler;
  {
    task::MutexLock lock(&mu_);
    if (auto it = handlers_.find(type); it != handlers_.end()) {
      // The handler is copied out and called without the lock, since it may itself call On or
      // Emit, which take `mu_`.
      handler = it->second;
    }
  }
  if (handler) {
    handler(event);
  } else {
    Emit(js::NewObject("effect", "unhandled", "type", type));
  }
}

void Driver::Emit(const js::Object& effect) {
  std::string line = platform::JsonLine(effect) + "\n";
  task::MutexLock lock(&mu_);
  // The sink runs under the lock, which keeps lines whole; it must not call back into this
  // driver's On, Emit or SetSink.
  sink_(line);
}

void Driver::SetSink(Sink sink) {
  task::MutexLock lock(&mu_);
  sink_ = std::move(sink);
}

}  // namespace kst::mac::headless
